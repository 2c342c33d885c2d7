#pragma once

#include "framework/json.h"

#include <string>

// A JSON text as a value; fails the test if it is not JSON.
Json::Value parseJson(const std::string& text);
