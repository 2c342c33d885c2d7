#include "tools/line/json_rules.h"

#include <climits>
#include <cmath>
#include <sstream>

namespace tools::line {

std::string describe(const Json::Value& value)
{
    switch (value.type()) {
    case Json::nullValue: return "null";
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    case Json::stringValue: return "the string \"" + value.asString() + "\"";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
        std::ostringstream text;
        text.precision(15);
        text << value.asDouble();
        return text.str();
    }
    }
    return "a value";
}

std::string mustBe(const std::string& expected, const Json::Value& value)
{
    return "must be " + expected + ", not " + describe(value);
}

bool isWhole(const Json::Value& value)
{
    if (value.isBool() || !value.isNumeric())
        return false;
    const double number = value.asDouble();
    return std::floor(number) == number && number >= INT_MIN && number <= INT_MAX;
}

}  // namespace tools::line
