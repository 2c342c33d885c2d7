// The library's entry, its provider and a new meter, seen from the host.
#include "tests/support/meter_fixture.h"

#include <cxxabi.h>

#include <typeinfo>

namespace {

// __cxa_demangle allocates its result with malloc, so it is copied into the string before being
// freed. On failure the raw name is used and std::free gets a null pointer, which does nothing.
std::string typeName(const std::type_info& type)
{
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = status == 0 ? name : type.name();
    std::free(name);
    return result;
}

TEST(Providers, EntryHandsOutOneMeterProvider)
{
    const auto providers = plugin().providers();
    ASSERT_EQ(providers.size(), 1u);
    ASSERT_NE(providers[0], nullptr);
    const Provider& provider = *providers[0];
    EXPECT_EQ(typeName(typeid(provider)), "MirovantPowerMeterProvider");
    EXPECT_NE(dynamic_cast<KvelSPDeviceProvider*>(providers[0].get()), nullptr);
    // One owner: the library keeps no shared reference of its own, so dropping the vector destroys
    // the provider.
    EXPECT_EQ(providers[0].use_count(), 1);
}

TEST(Providers, EveryCallMakesANewProvider)
{
    // Both vectors are alive at the comparison; otherwise the second provider could reuse the
    // first one's address and look the same.
    const auto first = plugin().providers();
    const auto second = plugin().providers();
    EXPECT_NE(first.at(0).get(), second.at(0).get());
}

TEST(Providers, DevicesAreDistinctAndOutliveTheirProvider)
{
    std::unique_ptr<KvelSPDevice> a, b;
    {
        auto providers = plugin().providers();
        auto* provider = dynamic_cast<KvelSPDeviceProvider*>(providers.at(0).get());
        ASSERT_NE(provider, nullptr);
        // create() hands over an owning raw pointer. The end of the block destroys the provider
        // before the meters are used.
        a.reset(provider->create());
        b.reset(provider->create());
    }
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a.get(), b.get());
    const KvelSPDevice& device = *a;
    EXPECT_EQ(typeName(typeid(device)), "MirovantPowerMeter");

    // With the provider gone, both still poll and publish on their own.
    auto transport = std::make_shared<host::ScriptedTransport>();
    host::DeviceScript script;
    script.transport = transport;
    host::script(*a, script);
    // Only a is scripted and polled, so b staying without a reading shows that the reading is not
    // shared.
    transport->reply(registerBlock([](int k) { return k; }));
    EXPECT_EQ(a->RefreshStatus(), 1);
    EXPECT_TRUE(a->dataReady);
    EXPECT_FALSE(b->dataReady);
    EXPECT_EQ(a->DeviceType(), b->DeviceType());
}

TEST_F(MeterTest, NewMeterHasTheDriverDefaults)
{
    EXPECT_EQ(meter->DeviceType(), "mirovantpowermeter");
    EXPECT_EQ(meter->baudRate, 9600);
    EXPECT_EQ(meter->portFlag, 1);
    EXPECT_FALSE(meter->dataReady);
    EXPECT_EQ(meter->dataId, 0);
    // SetUp clears the call list after creating the meter, so only the reads above could have
    // filled it.
    EXPECT_TRUE(host::calls().empty()) << "reading defaults asks nothing of the host";
}

TEST_F(MeterTest, ModbusErrorHookPrintsOneLineEachTime)
{
    auto& modbus = static_cast<SPModbus&>(*meter);
    testing::internal::CaptureStdout();
    EXPECT_EQ(modbus.on_error(), 0);
    EXPECT_EQ(modbus.on_error(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SPModbus get error\nSPModbus get error\n");
}

}  // namespace
