// InitSetting with any JSON document, then a reading and 801. Settings of
// the wrong shape may end in jsoncpp's LogicError, which the device passes
// on to the host as it is; anything else is a finding.
#include "tests/fuzz/fuzz_meter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value config;
    std::string errors;
    const char* text = reinterpret_cast<const char*>(data);
    if (!reader->parse(text, text + size, &config, &errors))
        return 0;

    fuzz::Meter meter = fuzz::newMeter();
    meter.device->dataId = 0x01020304;
    try {
        meter.device->InitSetting(config);
    } catch (const Json::LogicError&) {
        // A document that is not an object, or a b_mode with no text form.
    } catch (const std::exception& error) {
        fuzz::finding(std::string("InitSetting threw ") + error.what());
    } catch (...) {
        fuzz::finding("InitSetting threw something that is not an exception");
    }
    fuzz::readRegisters(meter, std::vector<std::uint16_t>(58, 1234));
    const Json::Value snapshot = fuzz::parse(fuzz::snapshotText(*meter.device));
    if (!snapshot.isObject() || snapshot.size() != 30)
        fuzz::finding("no snapshot after the settings");
    if (snapshot["A相相电压"].asDouble() != 1234.0)
        fuzz::finding("the reading after the settings is not published");
    return 0;
}
