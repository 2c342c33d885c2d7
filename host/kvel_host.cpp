// The host framework's classes, as far as a device library reaches them.
// Every operation records its call (formatting its arguments only when the
// call is recorded or hooked); answers come from the device's script.
#include "framework/kvel_device.h"
#include "host/registry.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <sstream>

using host::detail::record;
using host::detail::answerOf;
using host::detail::observed;

namespace {

// The fallback for whatever can be streamed. For an exact match the plain overloads below win, so
// a bool reads "true" and not "1".
template <typename T>
std::string text(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string text(bool value) { return value ? "true" : "false"; }
std::string text(const std::string& value) { return value; }
std::string text(const boost::posix_time::ptime& value) { return boost::posix_time::to_simple_string(value); }

// A null pointer gives no bytes whatever the size says, so a call without data can still be
// recorded.
std::vector<unsigned char> bytesOf(const unsigned char* data, unsigned int size)
{
    return data == nullptr ? std::vector<unsigned char>{}
                           : std::vector<unsigned char>(data, data + size);
}

// Records a call of `device` with its arguments as text; the text is made
// only when the call is recorded or hooked.
template <typename... Args>
void note(const KvelVDevice* device, const char* op, const Args&... args)
{
    // The test comes first because text(args) builds a string per argument; an unwatched call
    // stops here.
    if (observed(device))
        record(device, op, {text(args)...});
}

// The same for a call that hands over data.
template <typename... Args>
void noteBytes(const KvelVDevice* device, const char* op, const unsigned char* data, unsigned int size,
               const Args&... args)
{
    // The size here only bounds the copy. Callers pass it again among the arguments when it should
    // show up in the text.
    if (observed(device))
        record(device, op, {text(args)...}, bytesOf(data, size));
}

}  // namespace

// Recorded with a null device, so it is kept while recording is on but reaches no device's hook.
// Fractions of a second are dropped: 14:07:09.8 gives 14, 7, 9.
TTime get_ttime(boost::posix_time::ptime time)
{
    note(nullptr, "get_ttime", time);
    // Not-a-date-time and the infinities have no calendar fields to take apart, so they give a
    // value-initialised TTime.
    if (time.is_special())
        return TTime{};
    const auto date = time.date();
    const auto clock = time.time_of_day();
    return TTime{static_cast<std::uint16_t>(date.year()),
                 static_cast<std::uint8_t>(date.month().as_number()),
                 static_cast<std::uint8_t>(date.day()),
                 static_cast<std::uint8_t>(clock.hours()),
                 static_cast<std::uint8_t>(clock.minutes()),
                 static_cast<std::uint8_t>(clock.seconds())};
}

// ---- KvelVDevice ----------------------------------------------------------

KvelVDevice::KvelVDevice() = default;

// Scripts are keyed by address: an entry left behind would answer for a later device built at the
// same place, and would keep its functions and transport alive.
KvelVDevice::~KvelVDevice() { host::detail::forget(*this); }

int KvelVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                 int& outSize)
{
    // Recorded before the answer runs, so outSize shows the value the caller passed in, not the
    // one the answer sets.
    note(this, "DeviceIoControl", code, inLen, outLen, outSize);
    // A copy, taken with the registry unlocked again, so the answer may itself script the device
    // or make host calls.
    const auto answer = answerOf(*this, &host::DeviceScript::deviceIoControl);
    return answer ? answer(code, in, inLen, out, outLen, outSize) : 0;
}

int KvelVDevice::Reset()
{
    // The qualified name tells this version from KvelSPDevice's, which records plain "Reset"; a
    // test comparing names sees which of the two ran.
    note(this, "KvelVDevice::Reset");
    return 0;
}

bool KvelVDevice::InitV(KvelVDevice* /*parent*/, unsigned int index, const Json::Value&)
{
    // The index is recorded but not the configuration; Init below does the same.
    note(this, "InitV", index);
    return true;
}

bool KvelVDevice::Init(std::weak_ptr<KvelController>, unsigned int index, const Json::Value&)
{
    note(this, "KvelVDevice::Init", index);
    return true;
}

bool KvelVDevice::InitSetting(const Json::Value&)
{
    note(this, "KvelVDevice::InitSetting");
    return true;
}

bool KvelVDevice::IsSupportDevice(const std::string& type) const
{
    note(this, "IsSupportDevice", type);
    // An exact, case-sensitive match with the device's own type.
    return type == deviceType;
}

// Nothing is sent or delayed: the bytes go into the record and the flag is kept as text. Code 3
// with 8 bytes, not delayed, reads "3", "8", "false".
int KvelVDevice::SendSP(int code, const unsigned char* data, unsigned int size, bool delayed)
{
    noteBytes(this, "SendSP", data, size, code, size, delayed);
    return 0;
}

int KvelVDevice::SendDelayData(int delay)
{
    note(this, "SendDelayData", delay);
    return 0;
}

int KvelVDevice::SendDoData(int channel, char value)
{
    // As a char the value would be streamed as a character; widened to int, a 1 is recorded as
    // "1".
    note(this, "SendDoData", channel, int{value});
    return 0;
}

int KvelVDevice::ReadDi(int channel)
{
    note(this, "ReadDi", channel);
    return 0;
}

float KvelVDevice::ReadAi(int channel)
{
    note(this, "ReadAi", channel);
    return 0.0f;
}

double KvelVDevice::Get_SP_Value(unsigned int id, const std::string& name)
{
    note(this, "Get_SP_Value", id, name);
    return 0.0;
}

int KvelVDevice::RefreshStatus()
{
    note(this, "KvelVDevice::RefreshStatus");
    return 0;
}

int KvelVDevice::process(unsigned char*, unsigned int size)
{
    // Records the size but not the bytes.
    note(this, "KvelVDevice::process", size);
    return 0;
}

bool KvelVDevice::CheckAOReport(const std::string& name, float value)
{
    note(this, "CheckAOReport", name, value);
    const auto answer = answerOf(*this, &host::DeviceScript::checkAOReport);
    // The answer is tested first because calling an empty std::function throws
    // std::bad_function_call; an unscripted check is false.
    return answer && answer(name, value);
}

// A script has no answer for a single threshold, so this is false whatever the values;
// DoBatchCheckThreshold is the one a script can answer.
bool KvelVDevice::CheckThreshold(const std::string& name, const std::string& rule,
                                 const float& value, int level)
{
    note(this, "CheckThreshold", name, rule, value, level);
    return false;
}

bool KvelVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    // Only the number of rules goes into the record; the rules themselves reach the scripted
    // answer.
    note(this, "DoBatchCheckThreshold", rules.size());
    const auto answer = answerOf(*this, &host::DeviceScript::batchCheck);
    return answer && answer(rules);
}

bool KvelVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int size)
{
    noteBytes(this, "SaveDeviceHistory", data, size, size);
    // Runs whether or not the call is observed, and after any onCall hook. It gets the caller's
    // own buffer, so a hook that keeps the record past its return must copy it.
    if (const auto save = answerOf(*this, &host::DeviceScript::onSave))
        save(data, size);
    return true;
}

// ---- KvelSPDevice ---------------------------------------------------------

KvelSPDevice::KvelSPDevice() = default;
KvelSPDevice::~KvelSPDevice() = default;

int KvelSPDevice::Reset()
{
    // Does not go through KvelVDevice::Reset, so one reset leaves one entry in the record.
    note(this, "Reset");
    return 0;
}

bool KvelSPDevice::Init(std::weak_ptr<KvelController>, unsigned int index, const Json::Value&)
{
    note(this, "Init", index);
    return true;
}

int KvelSPDevice::RefreshStatus()
{
    note(this, "RefreshStatus");
    return 0;
}

bool KvelSPDevice::IsProcessing()
{
    note(this, "IsProcessing");
    return false;
}

bool KvelSPDevice::IsStalled()
{
    note(this, "IsStalled");
    return false;
}

int KvelSPDevice::SendData(const unsigned char* data, unsigned int size)
{
    noteBytes(this, "SendData", data, size, size);
    // Reports the full size, as if the whole buffer had gone out.
    return static_cast<int>(size);
}

int KvelSPDevice::SendParityData(const unsigned char* data, unsigned int size, EnumParity parity)
{
    // The parity is recorded as its enum number, after the size.
    noteBytes(this, "SendParityData", data, size, size, int{parity});
    return static_cast<int>(size);
}

// Opens nothing: the call is recorded and reported as a success.
bool KvelSPDevice::OpenPort()
{
    note(this, "OpenPort");
    return true;
}

void KvelSPDevice::ClosePort() { note(this, "ClosePort"); }

// ---- SPModbus -------------------------------------------------------------

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

bool SPModbus::InitSetting(const Json::Value& config)
{
    note(this, "InitSetting");
    const auto answer = answerOf(*this, &host::DeviceScript::initSetting);
    // Unlike the checks, a missing answer means true here, so it cannot be written as "answer &&
    // answer(config)".
    return answer ? answer(config) : true;
}

// Decodes big-endian words into rxRegisters, so 0x12 0x34 becomes 0x1234, then hands over the
// count. An odd last byte is dropped (5 bytes make 2 registers), words past kMaxRegisters are
// ignored, and registers beyond the count keep their old values.
int SPModbus::process(unsigned char* data, unsigned int size)
{
    const unsigned int count = std::min(size / 2, static_cast<unsigned int>(kMaxRegisters));
    for (unsigned int k = 0; k < count; ++k)
        rxRegisters[k] = static_cast<std::uint16_t>(data[2 * k] << 8 | data[2 * k + 1]);
    return process_payload(HOLDING_REGISTER, count);
}

int SPModbus::modbus_read_registers(int address, int count)
{
    note(this, "modbus_read_registers", address, count);
    const auto transport = answerOf(*this, &host::DeviceScript::transport);
    // No transport or a count out of range fails without on_error(), which is kept for a request
    // that was made and went unanswered.
    if (!transport || count <= 0 || count > kMaxRegisters)
        return -1;
    const auto reply = transport->readRegisters(address, count);
    // A reply of the wrong length counts as a failure too: 3 registers for a request of 4 are not
    // passed on in part.
    if (!reply || reply->size() != static_cast<std::size_t>(count)) {
        on_error();
        return -1;
    }
    // Back to the line's bytes, big-endian words, though the transport
    // decoded them already: the host hands a device its reply through
    // process(), which takes the bytes as they came off the line and
    // decodes them into rxRegisters itself, and the device's own process
    // may be called that way.
    std::vector<unsigned char> wire;
    wire.reserve(reply->size() * 2);
    for (const std::uint16_t value : *reply) {
        wire.push_back(static_cast<unsigned char>(value >> 8));
        wire.push_back(static_cast<unsigned char>(value & 0xFF));
    }
    // Runs before the return, so the payload has been handled by the time the caller sees 0. Its
    // own result does not change that 0.
    process(wire.data(), static_cast<unsigned int>(wire.size()));
    return 0;
}
