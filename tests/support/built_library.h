// The device library this build made, opened as the controller opens it,
// once per process.
#pragma once

#include "host/plugin_library.h"

const host::PluginLibrary& builtLibrary();
