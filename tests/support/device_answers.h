// A device's answers to the snapshot codes, asked as a host asks for them.
#pragma once

#include "framework/kvel_device.h"

#include <optional>
#include <string>

// 801: its size first, then with a buffer of that size, again while a
// reading landing in between makes the text grow; nothing once the device
// has refused `tries` times.
std::optional<std::string> snapshotTextOf(KvelSPDevice& device, int tries = 1);

// The address an 803 answer's bytes hold (the buffer need not be aligned).
const Json::Value* snapshotAddressIn(const void* answer);
