// LoadFromCache with any image through both overloads: taken only when it
// is exactly one record, and then published as that record's registers.
#include "tests/fuzz/fuzz_meter.h"
#include "meter/record_image.h"
#include "tests/support/device_answers.h"
#include "tests/support/expected_signals.h"
#include "tests/support/fake_clock.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

namespace {

void checkPublished(KvelSPDevice& device, const std::vector<unsigned char>& image)
{
    const Json::Value snapshot = fuzz::parse(fuzz::snapshotText(device));
    for (const ExpectedSignal& signal : kExpectedSignals) {
        const std::uint16_t raw = imageRegister(image.data(), signal.index);
        if (snapshot[signal.name].asDouble() != expectedValue(raw, signal.thousandths))
            fuzz::finding(std::string("801 does not publish the loaded register of ") + signal.name);
    }
    unsigned char out[sizeof(void*)];
    int size = 0;
    if (device.DeviceIoControl(803, nullptr, 0, out, sizeof out, size) != 0)
        fuzz::finding("803 refused");
    if (*snapshotAddressIn(out) != snapshot)
        fuzz::finding("803's object differs from 801's text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz::Meter meter = fuzz::newMeter();
    std::string before = fuzz::snapshotText(*meter.device);
    while (in.remaining_bytes() > 0) {
        const bool asText = in.ConsumeBool();
        // Mostly the record's size and its neighbours, sometimes anything.
        std::size_t length = 127 + in.ConsumeIntegralInRange(-2, 2);
        if (in.ConsumeIntegralInRange(0, 3) == 0)
            length = in.ConsumeIntegralInRange<std::size_t>(0, 400);
        const std::vector<unsigned char> image = in.ConsumeBytes<unsigned char>(length);
        // A size that is a lie (negative, or shorter than the bytes) for the
        // pointer overload.
        int claimed = static_cast<int>(image.size());
        if (!asText && in.ConsumeIntegralInRange(0, 5) == 0)
            claimed = in.ConsumeIntegralInRange<int>(-1000, claimed);

        fuzz::readRegisters(meter, std::vector<std::uint16_t>(58, 7));  // a reading to replace
        before = fuzz::snapshotText(*meter.device);
        // A reload in the same second as the reading before it is published
        // only at the next second's; a second later, at once.
        fake_clock::advance(1);
        const bool taken =
            asText ? meter.device->LoadFromCache(std::string(image.begin(), image.end()))
                   : meter.device->LoadFromCache(image.empty() ? nullptr : image.data(), claimed);
        const bool isRecord = (asText ? static_cast<int>(image.size()) : claimed) == 127;
        if (taken != isRecord)
            fuzz::finding(taken ? "an image that is not 127 bytes was taken" : "a 127-byte image was refused");
        if (taken)
            checkPublished(*meter.device, image);
        else if (fuzz::snapshotText(*meter.device) != before)
            fuzz::finding("a refused image changed the published reading");
    }
    return 0;
}
