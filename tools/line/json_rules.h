// How a value of a configuration file is named in a message: "the string
// "9600"", "the number 1.5", "an object", so that a message says what was
// expected and what was found.
#pragma once

#include "framework/json.h"

#include <string>

namespace tools::line {

// "the string \"9600\"", "the number 1.5", "true", "null", "an array", "an object"
std::string describe(const Json::Value& value);
// "must be EXPECTED, not FOUND"
std::string mustBe(const std::string& expected, const Json::Value& value);
// A number without a fraction that fits an int (not a boolean).
bool isWhole(const Json::Value& value);

}  // namespace tools::line
