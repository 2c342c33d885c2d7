#include "tests/support/meter_fixture.h"

#include <cstring>

const host::PluginLibrary& plugin()
{
    static const host::PluginLibrary library(MPM_PLUGIN_PATH);
    return library;
}

void MeterTest::SetUp()
{
    fake_clock::useUtc();
    fake_clock::release();
    meter.reset(plugin().deviceProvider()->create());
    transport = std::make_shared<host::ScriptedTransport>();
    script.transport = transport;
    applyScript();
    host::clearCalls();
}

void MeterTest::TearDown()
{
    meter.reset();
    fake_clock::release();
}

void MeterTest::applyScript() { host::script(*meter, script); }

void MeterTest::completeRound(const std::vector<std::uint16_t>& registers)
{
    transport->reply(registers);
    meter->RefreshStatus();
}

std::string MeterTest::snapshotText()
{
    int size = 0;
    meter->DeviceIoControl(801, nullptr, 0, nullptr, 0, size);
    std::string text(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(meter->DeviceIoControl(801, nullptr, 0, text.data(), size, size), 0);
    return text;
}

const Json::Value* MeterTest::snapshotObject()
{
    unsigned char out[sizeof(void*)];
    int size = 0;
    EXPECT_EQ(meter->DeviceIoControl(803, nullptr, 0, out, sizeof out, size), 0);
    EXPECT_EQ(size, static_cast<int>(sizeof(void*)));
    const Json::Value* address = nullptr;
    std::memcpy(&address, out, sizeof address);
    return address;
}

host::Call lastCall(const std::string& op)
{
    const auto calls = host::calls();
    for (auto call = calls.rbegin(); call != calls.rend(); ++call)
        if (call->op == op)
            return *call;
    ADD_FAILURE() << "no call of " << op;
    return {};
}
