/*
 * Gives each test a new meter from the loaded library, wired to its own scripted transport. SetUp
 * attaches the script before it clears the call list, so tests start with no recorded calls. Tests
 * that change script call applyScript() again to hand it over.
 */
#include "tests/support/meter_fixture.h"

#include "tests/support/device_answers.h"

const host::PluginLibrary& plugin() { return builtLibrary(); }

void MeterTest::SetUp()
{
    fake_clock::useUtc();
    fake_clock::release();
    meter.reset(plugin().deviceProvider()->create());
    transport = std::make_shared<host::ScriptedTransport>();
    script.transport = transport;
    applyScript();
    host::setRecording(true);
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
    // The reply is queued first, because RefreshStatus runs the whole round on it before
    // returning.
    transport->reply(registers);
    meter->RefreshStatus();
}

std::string MeterTest::snapshotText()
{
    const auto text = snapshotTextOf(*meter);
    EXPECT_TRUE(text) << "801 refused a buffer of the size it asked for";
    return text.value_or("");
}

const Json::Value* MeterTest::snapshotObject()
{
    unsigned char out[sizeof(void*)];
    int size = 0;
    EXPECT_EQ(meter->DeviceIoControl(803, nullptr, 0, out, sizeof out, size), 0);
    EXPECT_EQ(size, static_cast<int>(sizeof(void*)));
    return snapshotAddressIn(out);
}

host::Call lastCall(const std::string& op)
{
    const auto calls = host::calls();
    // Backwards, so the newest call of that name wins when several rounds have run.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call)
        if (call->op == op)
            return *call;
    ADD_FAILURE() << "no call of " << op;
    return {};
}
