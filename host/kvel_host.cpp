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
using host::detail::transportOf;

namespace {

template <typename T>
std::string text(const T& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string text(bool value) { return value ? "true" : "false"; }

std::vector<unsigned char> bytesOf(const unsigned char* data, unsigned int size)
{
    return data == nullptr ? std::vector<unsigned char>{}
                           : std::vector<unsigned char>(data, data + size);
}

}  // namespace

TTime get_ttime(boost::posix_time::ptime time)
{
    if (observed(nullptr))
        record(nullptr, "get_ttime", {boost::posix_time::to_simple_string(time)});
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

KvelVDevice::~KvelVDevice() { host::detail::forget(*this); }

int KvelVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                 int& outSize)
{
    if (observed(this))
        record(this, "DeviceIoControl", {text(code), text(inLen), text(outLen), text(outSize)});
    const auto answer = answerOf(*this, &host::DeviceScript::deviceIoControl);
    return answer ? answer(code, in, inLen, out, outLen, outSize) : 0;
}

int KvelVDevice::Reset()
{
    if (observed(this))
        record(this, "KvelVDevice::Reset");
    return 0;
}

bool KvelVDevice::InitV(KvelVDevice* /*parent*/, unsigned int index, const Json::Value&)
{
    if (observed(this))
        record(this, "InitV", {text(index)});
    return true;
}

bool KvelVDevice::Init(std::weak_ptr<KvelController>, unsigned int index, const Json::Value&)
{
    if (observed(this))
        record(this, "KvelVDevice::Init", {text(index)});
    return true;
}

bool KvelVDevice::InitSetting(const Json::Value&)
{
    if (observed(this))
        record(this, "KvelVDevice::InitSetting");
    return true;
}

bool KvelVDevice::IsSupportDevice(const std::string& type) const
{
    if (observed(this))
        record(this, "IsSupportDevice", {type});
    return type == deviceType;
}

int KvelVDevice::SendSP(int code, const unsigned char* data, unsigned int size, bool delayed)
{
    if (observed(this))
        record(this, "SendSP", {text(code), text(size), text(delayed)}, bytesOf(data, size));
    return 0;
}

int KvelVDevice::SendDelayData(int delay)
{
    if (observed(this))
        record(this, "SendDelayData", {text(delay)});
    return 0;
}

int KvelVDevice::SendDoData(int channel, char value)
{
    if (observed(this))
        record(this, "SendDoData", {text(channel), text(int{value})});
    return 0;
}

int KvelVDevice::ReadDi(int channel)
{
    if (observed(this))
        record(this, "ReadDi", {text(channel)});
    return 0;
}

float KvelVDevice::ReadAi(int channel)
{
    if (observed(this))
        record(this, "ReadAi", {text(channel)});
    return 0.0f;
}

double KvelVDevice::Get_SP_Value(unsigned int id, const std::string& name)
{
    if (observed(this))
        record(this, "Get_SP_Value", {text(id), name});
    return 0.0;
}

int KvelVDevice::RefreshStatus()
{
    if (observed(this))
        record(this, "KvelVDevice::RefreshStatus");
    return 0;
}

int KvelVDevice::process(unsigned char*, unsigned int size)
{
    if (observed(this))
        record(this, "KvelVDevice::process", {text(size)});
    return 0;
}

bool KvelVDevice::CheckAOReport(const std::string& name, float value)
{
    if (observed(this))
        record(this, "CheckAOReport", {name, text(value)});
    const auto answer = answerOf(*this, &host::DeviceScript::checkAOReport);
    return answer && answer(name, value);
}

bool KvelVDevice::CheckThreshold(const std::string& name, const std::string& rule,
                                 const float& value, int level)
{
    if (observed(this))
        record(this, "CheckThreshold", {name, rule, text(value), text(level)});
    return false;
}

bool KvelVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules)
{
    if (observed(this))
        record(this, "DoBatchCheckThreshold", {text(rules.size())});
    const auto answer = answerOf(*this, &host::DeviceScript::batchCheck);
    return answer && answer(rules);
}

bool KvelVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int size)
{
    if (observed(this))
        record(this, "SaveDeviceHistory", {text(size)}, bytesOf(data, size));
    return true;
}

// ---- KvelSPDevice ---------------------------------------------------------

KvelSPDevice::KvelSPDevice() = default;
KvelSPDevice::~KvelSPDevice() = default;

int KvelSPDevice::Reset()
{
    if (observed(this))
        record(this, "Reset");
    return 0;
}

bool KvelSPDevice::Init(std::weak_ptr<KvelController>, unsigned int index, const Json::Value&)
{
    if (observed(this))
        record(this, "Init", {text(index)});
    return true;
}

int KvelSPDevice::RefreshStatus()
{
    if (observed(this))
        record(this, "RefreshStatus");
    return 0;
}

bool KvelSPDevice::IsProcessing()
{
    if (observed(this))
        record(this, "IsProcessing");
    return false;
}

bool KvelSPDevice::IsStalled()
{
    if (observed(this))
        record(this, "IsStalled");
    return false;
}

int KvelSPDevice::SendData(const unsigned char* data, unsigned int size)
{
    if (observed(this))
        record(this, "SendData", {text(size)}, bytesOf(data, size));
    return static_cast<int>(size);
}

int KvelSPDevice::SendParityData(const unsigned char* data, unsigned int size, EnumParity parity)
{
    if (observed(this))
        record(this, "SendParityData", {text(size), text(int{parity})}, bytesOf(data, size));
    return static_cast<int>(size);
}

bool KvelSPDevice::OpenPort()
{
    if (observed(this))
        record(this, "OpenPort");
    return true;
}

void KvelSPDevice::ClosePort()
{
    if (observed(this))
        record(this, "ClosePort");
}

// ---- SPModbus -------------------------------------------------------------

SPModbus::SPModbus() = default;
SPModbus::~SPModbus() = default;

bool SPModbus::InitSetting(const Json::Value& config)
{
    if (observed(this))
        record(this, "InitSetting");
    const auto answer = answerOf(*this, &host::DeviceScript::initSetting);
    return answer ? answer(config) : true;
}

int SPModbus::process(unsigned char* data, unsigned int size)
{
    const unsigned int count = std::min(size / 2, static_cast<unsigned int>(kMaxRegisters));
    for (unsigned int k = 0; k < count; ++k)
        rxRegisters[k] = static_cast<std::uint16_t>(data[2 * k] << 8 | data[2 * k + 1]);
    return process_payload(HOLDING_REGISTER, count);
}

int SPModbus::modbus_read_registers(int address, int count)
{
    if (observed(this))
        record(this, "modbus_read_registers", {text(address), text(count)});
    const auto transport = transportOf(*this);
    if (!transport || count <= 0 || count > kMaxRegisters)
        return -1;
    const auto reply = transport->readRegisters(address, count);
    if (!reply || reply->size() != static_cast<std::size_t>(count)) {
        on_error();
        return -1;
    }
    std::vector<unsigned char> wire;
    wire.reserve(reply->size() * 2);
    for (const std::uint16_t value : *reply) {
        wire.push_back(static_cast<unsigned char>(value >> 8));
        wire.push_back(static_cast<unsigned char>(value & 0xFF));
    }
    process(wire.data(), static_cast<unsigned int>(wire.size()));
    return 0;
}
