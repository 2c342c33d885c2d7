// What Get_Value answers instead of a value: the device's verdict on its
// latest reading, which the host and the bench tools show as they stand.
#pragma once

constexpr const char* kNotReadyVerdict = "数据未就绪";     // no reading yet
constexpr const char* kTimedOutVerdict = "数据已超时";     // the latest reading is over a minute old
constexpr const char* kUnsupportedVerdict = "不支持变量";  // a fresh reading; values travel as snapshots
