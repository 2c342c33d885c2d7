#include "tools/reading/quantities.h"

#include "meter/record_image.h"
#include "tools/reading/reading.h"
#include "tools/reading/reading_text.h"

#include <cctype>

namespace tools::reading {

// The result follows the signal table's order, not the view's. Each row names its register by
// index and the divisor that applies to it.
Values decode(const MirovantPowerMeter_Data_t& record)
{
    const RegisterBlock registers = registersOf(record);
    Values values{};
    for (std::size_t k = 0; k < kMeterSignals.size(); ++k)
        values[k] = signalValue(registers[kMeterSignals[k].index], kMeterSignals[k].divisor);
    return values;
}

const QuantityView& viewOf(std::size_t row)
{
    // Inverts the view, from row to entry. No pointer stays null, because the header asserts at
    // compile time that the view covers every row exactly once.
    static const auto byRow = [] {
        std::array<const QuantityView*, kMeterSignals.size()> index{};
        for (const QuantityView& quantity : kQuantities)
            index[quantity.row] = &quantity;
        return index;
    }();
    // at() throws std::out_of_range for a row beyond the table instead of reading past it.
    return *byRow.at(row);
}

std::string quantityId(const QuantityView& quantity)
{
    std::string id = quantity.metric;
    if (quantity.phase != nullptr) {
        id += '_';
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF. "line_voltage" with phase "AB" becomes "line_voltage_ab".
        for (const char* c = quantity.phase; *c != '\0'; ++c)
            id += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return id;
}

// Both spellings lead to the same row: "A相相电压" and "phase_voltage_a". The comparison is exact, so
// an id with capitals is not found.
std::optional<std::size_t> rowNamed(const std::string& name)
{
    for (const QuantityView& quantity : kQuantities)
        if (name == deviceName(quantity.row) || name == quantityId(quantity))
            return quantity.row;
    return std::nullopt;
}

std::string verdictMeaning(const std::string& words)
{
    for (const VerdictView& verdict : kVerdicts)
        if (words == verdict.words)
            return verdict.english;
    return words;
}

// The unsupported verdict counts as current because its values arrive as snapshots, the latest of
// which holds.
bool verdictCurrent(const std::string& words) { return words == kUnsupportedVerdict || words == "ready"; }

const std::string& quantitiesJson()
{
    static const std::string json = [] {
        Json::Value view;
        Json::Value& groups = view["groups"] = Json::Value(Json::arrayValue);
        for (const GroupView& group : kGroups) {
            Json::Value entry;
            entry["title"] = group.title;
            Json::Value& names = entry["quantities"] = Json::Value(Json::arrayValue);
            for (const QuantityView& quantity : kQuantities)
                if (quantity.group == group.group) {
                    Json::Value item;
                    item["name"] = deviceName(quantity.row);
                    item["english"] = quantity.english;
                    names.append(item);
                }
            groups.append(entry);
        }
        Json::Value& charts = view["charts"] = Json::Value(Json::arrayValue);
        for (const ChartView& chart : kCharts) {
            Json::Value entry;
            entry["id"] = chart.id;
            entry["title"] = chart.title;
            entry["page"] = chart.onPage;
            entry["report"] = chart.inReport;
            Json::Value& names = entry["quantities"] = Json::Value(Json::arrayValue);
            for (const QuantityView& quantity : kQuantities)
                if (quantity.chart == chart.chart)
                    names.append(deviceName(quantity.row));
            charts.append(entry);
        }
        Json::Value& verdicts = view["verdicts"] = Json::Value(Json::objectValue);
        for (const VerdictView& verdict : kVerdicts)
            verdicts[verdict.words] = verdict.english;
        Json::Value& states = view["states"] = Json::Value(Json::arrayValue);
        for (const StateView& state : kStates) {
            Json::Value entry;
            entry["name"] = state.name;
            entry["failing"] = state.failing;
            entry["rank"] = state.rank;
            entry["look"] = state.look;
            states.append(entry);
        }
        view["unknownState"]["name"] = kUnknownState.name;
        view["unknownState"]["rank"] = kUnknownState.rank;
        view["unknownState"]["look"] = kUnknownState.look;
        view["timeKey"] = kReadingTimeKey;
        // The quantity whose counter the report says the period's energy of.
        for (const QuantityView& quantity : kQuantities)
            if (quantity.dimension == Dimension::ActiveEnergy)
                view["energy"] = deviceName(quantity.row);
        return written(view, false);
    }();
    return json;
}

}  // namespace tools::reading
