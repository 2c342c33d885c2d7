// The meter with its own members in view, for what the host cannot see.
#pragma once

#include "meter/mirovant_power_meter.h"

struct MeterProbe : MirovantPowerMeter {
    using MirovantPowerMeter::controlValue;
    using MirovantPowerMeter::mode;
    using MirovantPowerMeter::record;
    using MirovantPowerMeter::snapshot;
    using MirovantPowerMeter::snapshotTime;
};
