/*
 * Gives the host a way to make meters through the abstract provider; the caller owns each one.
 */
#pragma once

#include "meter/mirovant_power_meter.h"
#include "plugin/provider.h"

class [[gnu::visibility("default")]] MirovantPowerMeterProvider : public KvelSPDeviceProvider {
public:
    ~MirovantPowerMeterProvider() override = default;
    KvelSPDevice* create() const override { return new MirovantPowerMeter(); }
};
