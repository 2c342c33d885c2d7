// DeviceIoControl with any code, argument and buffer, between readings.
// The output buffer is exactly as large as the capacity given, so a write
// past it is caught. No exception may leave; 801's answer must fit and be
// the snapshot; 803's size is the address width.
#include "tests/fuzz/fuzz_meter.h"
#include "tests/support/device_answers.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>

namespace {

int pickCode(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: case 1: case 2: return 801;
    case 3: case 4: return 803;
    case 5: return 310;
    case 6: return 320;
    default: return in.ConsumeIntegral<int>();
    }
}

void control(fuzz::Meter& meter, FuzzedDataProvider& in, bool haveReading)
{
    const int code = pickCode(in);
    std::vector<char> argument = in.ConsumeBytes<char>(in.ConsumeIntegralInRange(0, 48));
    const bool nullIn = in.ConsumeIntegralInRange(0, 7) == 0;
    const void* argumentBytes = nullIn ? nullptr : argument.data();
    int inLen = static_cast<int>(argument.size());
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: inLen = 0; break;
    case 1: inLen = -in.ConsumeIntegralInRange(1, 1 << 30); break;
    case 2:
        // More than there is: only where the argument is not read (the
        // caller's promise for 310 and 320 is that inLen bytes are there).
        if (code != 310 && code != 320)
            inLen += in.ConsumeIntegralInRange(1, 1000);
        break;
    default: break;
    }
    if (nullIn && inLen > 0 && code != 310 && code != 320)
        inLen = in.ConsumeIntegralInRange(1, 64);  // a null argument with a length

    int outLen = 0;
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: outLen = -in.ConsumeIntegralInRange(1, 1 << 30); break;
    case 1: outLen = 0; break;
    case 2: outLen = in.ConsumeIntegralInRange(1, 16); break;
    default: outLen = in.ConsumeIntegralInRange(1, 4096); break;
    }
    const bool nullOut = in.ConsumeIntegralInRange(0, 7) == 0;
    std::unique_ptr<unsigned char[]> buffer(outLen > 0 ? new unsigned char[static_cast<std::size_t>(outLen)] : nullptr);
    void* out = nullOut ? nullptr : buffer.get();
    int outSize = in.ConsumeIntegral<int>();

    int result = 0;
    try {
        result = meter.device->DeviceIoControl(code, argumentBytes, inLen, out, outLen, outSize);
    } catch (const std::exception& error) {
        fuzz::finding(std::string("an exception left DeviceIoControl: ") + error.what());
    } catch (...) {
        fuzz::finding("an exception left DeviceIoControl");
    }

    if (code == 801 && result == 0) {
        if (outSize < 0 || outSize > outLen)
            fuzz::finding("801 answered more than the buffer holds");
        const std::string text(static_cast<const char*>(out), static_cast<std::size_t>(outSize));
        const Json::Value snapshot = fuzz::parse(text);
        if (haveReading ? !(snapshot.isObject() && snapshot.size() == 30) : !snapshot.isNull())
            fuzz::finding("801 answered something else than the snapshot: " + text);
    }
    if (code == 803 && outSize != static_cast<int>(sizeof(void*)))
        fuzz::finding("803's size is not the address width");
    if (code == 803 && result == 0) {
        const Json::Value* address = snapshotAddressIn(out);
        if (haveReading ? !(address->isObject() && address->size() == 30) : !address->isNull())
            fuzz::finding("803's address holds something else than the snapshot");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fuzz::Meter meter = fuzz::newMeter();
    bool haveReading = false;
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: {
            std::vector<std::uint16_t> registers(58);
            for (std::uint16_t& value : registers)
                value = in.ConsumeIntegral<std::uint16_t>();
            fuzz::readRegisters(meter, registers);
            // A port-control request before the reply makes it no reading,
            // but a poll always sets the read outstanding first.
            haveReading = true;
            break;
        }
        case 1: {
            const std::vector<unsigned char> image = in.ConsumeBytes<unsigned char>(127);
            haveReading = meter.device->LoadFromCache(image.data(), static_cast<int>(image.size())) || haveReading;
            break;
        }
        default:
            control(meter, in, haveReading);
        }
    }
    return 0;
}
