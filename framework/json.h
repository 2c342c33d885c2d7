// jsoncpp as the host process supplies it.
//
// The plug-in is built with hidden visibility, and the host's jsoncpp headers
// carry no visibility of their own; without the pragma every Json symbol the
// plug-in references would be a hidden undefined symbol and could never bind
// to the host's library.
#pragma once

#pragma GCC visibility push(default)
#include <json/json.h>
#pragma GCC visibility pop
