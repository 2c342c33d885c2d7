// A device whose every reading fills one fixed, packed record.
//
// The derived device fills the data part of `record` from its protocol
// exchange and calls RoundDone(); this template turns that into the host's
// whole end-of-reading sequence and serves cached records back as readings.
#pragma once

#include "framework/json.h"
#include "framework/kvel_device.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <type_traits>

template <typename Record, typename Protocol, int Code>
class [[gnu::visibility("default")]] UniDataDevice : public Protocol {
    static_assert(std::is_trivially_copyable<Record>::value, "records travel as raw bytes");
    static_assert(std::is_same<decltype(Record::time), TTime>::value, "records end in a TTime");

public:
    UniDataDevice() { std::memset(&record, 0, sizeof record); }

    using VDeviceInterface::LoadFromCache;

    bool InitSetting(const Json::Value& config) override;
    void RoundDone() override;
    bool LoadFromCache(const unsigned char* data, int size) override;
    int process_payload(typename Protocol::tab_type table, unsigned int count) override = 0;
    virtual void RunCheckThreshold() {}

protected:
    // A completed reading as one unit: the record and the time it was taken.
    struct Reading {
        Record record;
        boost::posix_time::ptime time;
    };

    // The latest completed reading; guarded by snapshotMutex.
    const Reading& latestReading() const { return latest; }

    Record record;
    int mode = 1;
    boost::posix_time::ptime snapshotTime;
    mutable std::mutex snapshotMutex;
    Json::Value snapshot;

private:
    const unsigned char* recordBytes() const { return reinterpret_cast<const unsigned char*>(&record); }

    // Rounds and snapshot requests may run on different host threads, and
    // `record` is rewritten piecemeal during a round. Readers on other threads
    // therefore see a copy taken once the round's record is whole.
    Reading latest{};
};

template <typename Record, typename Protocol, int Code>
bool UniDataDevice<Record, Protocol, Code>::InitSetting(const Json::Value& config)
{
    record.id = this->dataId;
    const Json::Value& app = config["appSetting"];
    if (!app.isNull() && app.type() == Json::objectValue) {
        const Json::Value& setting = app["b_mode"];
        if (!setting.isNull()) {
            // A text or a number alike; what atof cannot read counts as 0.
            const double value = std::atof(setting.asString().c_str());
            // Truncating a value outside int's range is undefined: such a
            // setting is ignored like a missing one.
            if (std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0)
                mode = static_cast<int>(value);
        }
    }
    return Protocol::InitSetting(config);
}

template <typename Record, typename Protocol, int Code>
void UniDataDevice<Record, Protocol, Code>::RoundDone()
{
    if (!this->dataReady)
        this->dataReady = true;
    this->lastUpdate = boost::posix_time::second_clock::local_time();
    record.time = get_ttime(this->lastUpdate);
    {
        // Never held across a host call: the host may ask for a snapshot
        // from inside any of the calls below.
        std::lock_guard<std::mutex> lock(snapshotMutex);
        latest.record = record;
        latest.time = this->lastUpdate;
    }

    this->KvelVDevice::SendSP(Code, recordBytes(), sizeof record, false);
    this->Reset();
    this->roundStatus = 1;
    this->reportFlag = false;
    this->RunCheckThreshold();
    for (const std::string& name : this->aoNames) {
        const auto entry = this->aoValues.find(name);
        if (entry == this->aoValues.end())
            continue;
        const bool reported = this->CheckAOReport(name, entry->second);
        this->reportFlag = reported || this->reportFlag;
        this->CheckThreshold(name, "", entry->second, 1);
    }
    std::cout << "rvSize is " << static_cast<int>(this->ruleValues.size()) << std::endl;
    this->reportFlag = this->DoBatchCheckThreshold(this->ruleValues) || this->reportFlag;
    this->SaveDeviceHistory(recordBytes(), sizeof record);
    this->ruleValues.clear();
}

template <typename Record, typename Protocol, int Code>
bool UniDataDevice<Record, Protocol, Code>::LoadFromCache(const unsigned char* data, int size)
{
    if (data == nullptr || size != static_cast<int>(sizeof(Record)))
        return false;
    std::memcpy(&record, data, sizeof record);
    this->dataReady = true;
    this->RoundDone();
    return true;
}
