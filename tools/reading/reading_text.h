// A reading as text: the device's 801 answer read and written again, its
// names in plain UTF-8, and the envelope that says whose reading it is.
#pragma once

#include "framework/json.h"
#include "meter/record.h"
#include "tools/reading/quantities.h"

#include <string>
#include <string_view>

namespace tools::reading {

struct MeterIdentity;

// The device's 801 text as a value; throws std::runtime_error if it is not
// a JSON object.
Json::Value parseSnapshot(const std::string& snapshotText);

// JSON with plain UTF-8, on one line or indented by two spaces.
std::string written(const Json::Value& value, bool indented);

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

// A value as jsoncpp writes a double: 17 significant digits, and ".0"
// when that reads as a whole number; the device's own digits.
void appendNumber(std::string& out, double value);

// A JSON text with its \uXXXX escapes of characters beyond ASCII written
// as UTF-8, everything else as it stands: the device's compact writer
// escapes every Chinese character, and this gives what jsoncpp would write
// back with plain UTF-8 after a parse, at a fraction of the cost.
std::string withUtf8Names(std::string_view text);

// The 801 text on one line with plain UTF-8 names, without the line feed
// its writer ends with.
std::string compactText(const std::string& snapshotText);

// A record's 801 object as the device would write it from that record
// (its names in byte order, its digits), on one line with plain UTF-8
// names, from the values decoded with the device's table.
std::string recordLine(const MirovantPowerMeter_Data_t& record, const Values& values);

// {"port": ..., "unit": U, "dataId": D, "reading": READING}, READING being
// JSON text as it stands (the compact reading, or the 801 text quoted).
std::string envelope(const MeterIdentity& meter, std::string_view reading);
// The same indented, with the reading parsed from the 801 text (throws as
// parseSnapshot does), or, `raw`, as the 801 text in a string.
std::string indentedEnvelope(const MeterIdentity& meter, const std::string& snapshotText, bool raw);

}  // namespace tools::reading
