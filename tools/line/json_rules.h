// The rules every configuration file of the tools is read by, and how its
// faults are said: strict JSON (no comments, no trailing commas, no key
// twice), no key the tool does not know (with the nearest one it knows),
// and a value named as what was expected and what was found: "the string
// "9600"", "the number 1.5", "an object".
#pragma once

#include "framework/json.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tools::line {

// A file that cannot be read or is not such JSON; what() says which and why.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file's JSON, read strictly; throws FileError naming the file and the
// system's reason or the place of the fault.
Json::Value readJsonFile(const std::string& path);

// "the string \"9600\"", "the number 1.5", "true", "null", "an array", "an object"
std::string describe(const Json::Value& value);
// "must be EXPECTED, not FOUND"
std::string mustBe(const std::string& expected, const Json::Value& value);
// A number without a fraction that fits an int (not a boolean).
bool isWhole(const Json::Value& value);

// The known word a person most likely meant: the same in other letters'
// case first, else the nearest within two edits; empty if none is near.
std::string nearestOf(const std::string& word, const std::vector<std::string>& known);

// The first member of `object` that is not among `known`, as
// "PLACE: unknown key "dataid" (did you mean "dataId"?)"; empty when every
// member is known.
std::string unknownKey(const Json::Value& object, const std::string& place, const std::vector<std::string>& known);

}  // namespace tools::line
