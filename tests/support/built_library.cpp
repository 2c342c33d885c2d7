/*
 * Loads the plugin from MPM_PLUGIN_PATH on the first call and returns that same object afterwards.
 */
#include "tests/support/built_library.h"

const host::PluginLibrary& builtLibrary()
{
    static const host::PluginLibrary library(MPM_PLUGIN_PATH);
    return library;
}
