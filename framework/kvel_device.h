// The controller's device framework as a device library sees it.
//
// These declarations are shared by the host and every device library built
// for it: the host's calls into a device go through the virtual table, so the
// order of the virtual operations below is part of the binary contract and
// must never change. A check in tests/contract compares it with the host's.
//
// The host supplies the code of every operation declared here without a body;
// the bodies given here are defaults each library carries itself.
#pragma once

#include "framework/json.h"
#include "framework/ttime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

[[gnu::visibility("default")]] TTime get_ttime(boost::posix_time::ptime time);

// One threshold rule awaiting the host's batch check.
struct rule_value {
    std::string name;
    std::string rule;
    std::string value;
};

enum EnumParity { ParityNone, ParityOdd, ParityEven, ParityMark, ParitySpace };

class KvelController;

class [[gnu::visibility("default")]] VDeviceInterface {
public:
    virtual double Get_Value(unsigned int /*id*/, const std::string& /*name*/) const
    {
        throw std::out_of_range("数据未就绪");
    }
    // A cached image travels as a string; its zero bytes are data, so the
    // size, not a text length, is what counts.
    virtual bool LoadFromCache(const std::string& image)
    {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(image.data()),
                             static_cast<int>(image.size()));
    }
    virtual bool LoadFromCache(const unsigned char* data, int size) = 0;
    virtual int DataId() const { return dataId; }
    virtual const std::string& DeviceType() const { return deviceType; }
    virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& outSize) = 0;
    virtual void RoundDone() = 0;
    virtual bool UseControllerDb() { return useControllerDb; }
    virtual ~VDeviceInterface() = default;

    std::int32_t dataId = 0;
    std::string deviceType;
    bool useControllerDb = false;
};

class [[gnu::visibility("default")]] KvelVDevice : public VDeviceInterface {
public:
    KvelVDevice();
    ~KvelVDevice() override;
    KvelVDevice(const KvelVDevice&) = delete;
    KvelVDevice& operator=(const KvelVDevice&) = delete;

    int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                        int& outSize) override;

    virtual int Reset();
    virtual bool InitV(KvelVDevice* parent, unsigned int index, const Json::Value& config);
    virtual bool Init(std::weak_ptr<KvelController> controller, unsigned int index,
                      const Json::Value& config);
    virtual bool InitSetting(const Json::Value& config);
    virtual bool IsSupportDevice(const std::string& type) const;
    // A plain device has no child devices.
    virtual std::shared_ptr<KvelVDevice> GetChildVDevice(unsigned int /*index*/) { return {}; }
    virtual std::vector<std::shared_ptr<KvelVDevice>> GetAllChildVDevices() { return {}; }
    virtual int SendSP(int code, const unsigned char* data, unsigned int size, bool delayed);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual double Get_SP_Value(unsigned int id, const std::string& name);
    virtual int RefreshStatus();
    virtual int process(unsigned char* data, unsigned int size);

    bool CheckAOReport(const std::string& name, float value);
    bool CheckThreshold(const std::string& name, const std::string& rule, const float& value,
                        int level);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    bool SaveDeviceHistory(const unsigned char* data, unsigned int size);

    std::uint16_t roundStatus = 0;
    boost::posix_time::ptime lastUpdate;
    bool dataReady = false;
    std::vector<rule_value> ruleValues;
    bool reportFlag = false;
    std::vector<std::string> aoNames;
    std::map<std::string, float> aoValues;
};

class [[gnu::visibility("default")]] KvelSPDevice : public KvelVDevice {
public:
    KvelSPDevice();
    ~KvelSPDevice() override;

    int Reset() override;
    bool Init(std::weak_ptr<KvelController> controller, unsigned int index,
              const Json::Value& config) override;
    int RefreshStatus() override;
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int size);
    virtual int SendParityData(const unsigned char* data, unsigned int size, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

    int currentCmd = 0;
    std::uint8_t portFlag = 0;
    int baudRate = 0;
};

class [[gnu::visibility("default")]] SPModbus : public KvelSPDevice {
public:
    // Modbus data tables a reply can come from.
    enum tab_type { COIL_STATUS, INPUT_STATUS, HOLDING_REGISTER, INPUT_REGISTER };

    // The most registers one Modbus read can return.
    static constexpr int kMaxRegisters = 125;

    SPModbus();
    ~SPModbus() override;

    bool InitSetting(const Json::Value& config) override;
    // One reply's register data as the line carries it (big-endian words).
    int process(unsigned char* data, unsigned int size) override;
    virtual int process_payload(tab_type table, unsigned int count) = 0;
    virtual int on_error()
    {
        std::puts("SPModbus get error");
        return 0;
    }

    // Asks the device for `count` holding registers from `address`; the reply
    // comes back through process().
    int modbus_read_registers(int address, int count);

    // Decoded registers of the latest reply, host byte order; index k holds
    // the k-th register requested.
    std::uint16_t rxRegisters[kMaxRegisters] = {};
};
