#include "tools/web/web_server.h"

#include "tools/history/history_export.h"
#include "tools/history/history_store.h"
#include "tools/history/outages.h"
#include "tools/reading/quantities.h"
#include "tools/reading/reading_text.h"
#include "tools/reading/time_text.h"
#include "tools/text/whole_number.h"
#include "tools/web/assets.h"
#include "tools/web/metrics.h"
#include "tools/web/report.h"

#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <iterator>
#include <optional>

namespace tools::web {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the body by value so that a large text can be moved in rather than copied. The status is
// left as HttpResponse sets it; apiError puts its own in afterwards.
http::HttpResponse json(std::string body)
{
    http::HttpResponse response;
    response.type = "application/json; charset=utf-8";
    response.body = std::move(body);
    return response;
}

// Whether an Accept-Encoding header takes gzip (and does not refuse it with
// q=0).
bool acceptsGzip(const std::string& header)
{
    std::istringstream codings(header);
    for (std::string coding; std::getline(codings, coding, ',');) {
        // Spaces go before the name is compared, so "br, gzip;q=0.5" yields "gzip;q=0.5" as its
        // second coding: the name is "gzip", the rest is "q=0.5", and the answer is true.
        coding.erase(std::remove(coding.begin(), coding.end(), ' '), coding.end());
        const auto semicolon = coding.find(';');
        const std::string name = coding.substr(0, semicolon);
        if (name != "gzip")
            continue;
        // The first gzip entry decides, and later ones are not looked at. A header that does not
        // name gzip, an empty one included, ends at the false below, so "*" does not count as
        // gzip.
        return semicolon == std::string::npos || coding.substr(semicolon + 1) != "q=0";
    }
    return false;
}

// Compresses the whole text in one deflate call and throws std::runtime_error if zlib cannot start
// or does not finish.
std::string gzipped(const std::string& text)
{
    z_stream stream{};
    // A gzip wrapper (15 + 16), at the fastest level: an exposition's
    // repeated names compress well at any level, and a scrape of 256
    // meters compresses in less than half the default's time.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: cannot start compressing");
    // deflateBound gives the largest size the output can need for this stream's settings, so it is
    // asked after deflateInit2. With that much room, a single call with Z_FINISH can reach
    // Z_STREAM_END without a loop.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&stream, Z_FINISH);
    // Cuts the string from the bound down to the bytes written. The stream is ended before the
    // result is checked, so zlib's memory is released on the throwing path too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (done != Z_STREAM_END)
        throw std::runtime_error("zlib: cannot compress the answer");
    return out;
}

// The API's errors are JSON objects: what was wrong, and what to do.
http::HttpResponse apiError(int status, const std::string& message)
{
    http::HttpResponse response = json("{\"status\":" + std::to_string(status) + ",\"error\":" +
                                 reading::jsonString(message) + "}\n");
    response.status = status;
    return response;
}

// Keeps the fraction of a second, as a double; epochText rounds it.
double epochOf(std::chrono::system_clock::time_point at)
{
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Seconds since 1970 to the millisecond, as the page computes ages from.
std::string epochText(std::chrono::system_clock::time_point at)
{
    std::string text;
    // Rounds in whole milliseconds and scales back: 1700000000.12345 becomes 1700000000123 and
    // then 1700000000.123.
    reading::appendNumber(text, std::round(epochOf(at) * 1000) / 1000);
    return text;
}

std::string countsJson(const serial::ErrorCounts& counts)
{
    std::string text = "{";
    bool first = true;
    counts.forEach([&](const std::string& one, const std::string&, unsigned long count) {
        text += (first ? "" : ",") + reading::jsonString(one) + ":" + std::to_string(count);
        first = false;
    });
    return text + "}";
}

// Stored readings, a batch at a time, each batch its own read transaction.
class HistoryStream : public http::HttpStream {
public:
    HistoryStream(history::HistoryStore opened, const history::HistoryFilter& filter, history::ExportFormat format,
                  std::optional<history::ExportUnits> units)
        : store(std::move(opened)), writer(format, std::move(units), !store.minuteSpans(filter).empty()),
          rows(store.walk(filter))
    {
    }
    ~HistoryStream() override
    {
#ifdef __GLIBC__
        // What the download took goes back to the system, not only to the
        // allocator: a box of 128 MB feels the difference.
        malloc_trim(0);
#endif
    }
    Next next(std::string& chunk, Clock::time_point) override
    {
        if (!headed) {
            headed = true;
            chunk = writer.header();
            if (!chunk.empty())
                return Next::Data;
        }
        constexpr int kBatch = 100;
        for (const history::StoredReading& row : rows.next(kBatch))
            writer.append(row, chunk);
        return chunk.empty() ? Next::End : Next::Data;
    }

private:
    // The order of these members matters: rows is made from store.walk() in the constructor, so
    // store has to be declared, and thereby constructed, before it. Destruction runs the other
    // way, so the walk is gone before the store it came from.
    history::HistoryStore store;
    history::ExportWriter writer;
    history::HistoryStore::Walk rows;
    bool headed = false;
};

// A meter's part of /api/meters that changes only with a poll: everything
// but the device's verdict and the age of its latest reading.
std::string publishedPart(const reading::MeterView& view, const reading::MeterStats& stats, bool withLatest)
{
    // The object is opened here and deliberately not closed: metersJson appends the verdict, the
    // MQTT counts and the age to this text and then writes the closing brace. Anything that
    // changes between polls must be added there, as this part is cached.
    const reading::MeterIdentity& meter = view.identity();
    std::string text = "{\"port\":" + reading::jsonString(meter.port) + ",\"unit\":" + std::to_string(meter.unit) +
                       ",\"dataId\":" + std::to_string(meter.dataId) +
                       ",\"name\":" + (meter.name.empty() ? std::string("null") : reading::jsonString(meter.name)) +
                       ",\"readings\":" + std::to_string(stats.readings) + ",\"polls\":" + std::to_string(stats.polls) +
                       ",\"errors\":" + countsJson(stats.errors) +
                       ",\"errorsSummary\":" + reading::jsonString(stats.errors.summary());
    // Since when it is as it is: an outage that began before the restart,
    // from its start.
    const bool polled = stats.polls != 0;
    // A meter not yet polled in this run has no time to show, unless its state was carried over
    // from before the restart. In that case "since" is filled while "lastPoll" is still null.
    const bool known = polled || stats.sinceBeforeRestart();
    text += ",\"state\":" + reading::jsonString(reading::stateName(stats.shownState()));
    text += ",\"since\":" + (known ? reading::jsonString(reading::localTime(stats.shownSince())) : std::string("null"));
    text += ",\"sinceEpoch\":" + (known ? epochText(stats.shownSince()) : std::string("null"));
    text += ",\"sinceBeforeRestart\":" + std::string(stats.sinceBeforeRestart() ? "true" : "false");
    text += ",\"backingOff\":" + std::string(stats.backingOff() ? "true" : "false");
    text += ",\"lastPoll\":" + (!polled ? std::string("null")
                                : stats.lastFailure ? reading::jsonString(stats.lastFailure->describe())
                                                    : std::string("\"reading\""));
    // The outage it is in, if any: since its first failed poll, and its
    // failures by kind.
    text += ",\"failuresInRow\":" + std::to_string(stats.failuresInRow);
    text += ",\"failingSince\":" +
            (stats.failuresInRow > 0 || stats.sinceBeforeRestart()
                 ? reading::jsonString(reading::localTime(stats.shownFailingSince()))
                 : std::string("null"));
    text += ",\"failuresSince\":" + countsJson(stats.failuresSince) +
            ",\"failuresSummary\":" + reading::jsonString(stats.failuresSince.summary());
    text += ",\"latestAt\":" + (stats.latest ? reading::jsonString(reading::localTime(stats.latest->at)) : std::string("null"));
    text += ",\"latestEpoch\":" + (stats.latest ? epochText(stats.latest->at) : std::string("null"));
    // What a value shown of it is in: its profile's units, or counts.
    if (withLatest)
        text += ",\"latest\":" + (stats.latest ? stats.latest->valuesLine() : std::string("null")) +
                ",\"units\":" + reading::unitsJson(meter.profile.get());
    return text;
}

// What a page needs to open, and a scrape: kept places serve these while
// event streams and downloads hold every other.
bool pageLoadOrScrape(const http::HttpRequest& request)
{
    // The long-lived or heavy paths must stay out of this list: /events, the history downloads,
    // /api/outages and /api/history/series all get false. If they counted as page loads, they
    // could fill the kept places as well.
    const std::string& path = request.path;
    if (path == "/metrics" || path == "/api/meters" || path == "/api/quantities" || path == "/api/site")
        return true;
    if (path.rfind("/api/meters/", 0) == 0)
        return true;  // a meter's snapshot and series, or a 404
    return path.rfind("/api/", 0) != 0 && path != "/events" && findAsset(path) != nullptr;
}

// Overwrites whatever kept rule the caller's limits carried; the other limits pass through
// unchanged.
http::HttpLimits withKeptPlaces(http::HttpLimits limits)
{
    limits.kept = pageLoadOrScrape;
    return limits;
}

}  // namespace

// The window gets the dataIds of the meters the directory lists at this moment. The directory is
// kept as well and is asked again on each request, so lists of meters follow it later. Nothing
// listens to the clock or ticks until start().
WebServer::WebServer(const http::HttpAddress& address, const reading::MeterDirectory& meters, std::string historyFile,
                     WebOptions options)
    : directory(meters), historyFile(std::move(historyFile)), mqtt(options.mqtt), historyWriter(nullptr),
      siteName(options.site), access(options.access),
      hub(http::EventHub::Limits{options.eventQueue}),
      window([&meters] {
          std::vector<std::int32_t> ids;
          for (const auto& view : *meters.meters())
              ids.push_back(view->identity().dataId);
          return ids;
      }()),
      server(address, withKeptPlaces(options.http), [this](const http::HttpRequest& request) { return route(request); })
{
}

// The thread must be joined before its std::thread is destroyed, or the program would terminate;
// stop() does that and does nothing if it has already been called.
WebServer::~WebServer() { stop(); }

// The server starts first, so if it throws, no ticking thread has been created that would need
// joining.
void WebServer::start()
{
    server.start();
    ticking = std::thread([this] { tick(); });
}

// Sets the flag under the lock and then lets go of it, because the ticking thread needs tickMutex
// to wake up, see the flag and leave; joining with the lock held would never end. A second call
// returns at once. The joinable check covers a server that was never started.
void WebServer::stop()
{
    {
        const std::lock_guard<std::mutex> lock(tickMutex);
        if (stopping)
            return;
        stopping = true;
    }
    // The flag is set under tickMutex and the notice comes after it, so the tick cannot test the
    // flag, miss the change and then sleep through this call.
    tickWake.notify_all();
    hub.close();
    server.stop();
    if (ticking.joinable())
        ticking.join();
}

void WebServer::tick()
{
    // Each client hears once a second how every meter stands, readings or
    // none: that is how the page shows a meter that stopped answering.
    // With no page open, nobody needs the second: asleep until one is.
    std::unique_lock<std::mutex> lock(tickMutex);
    while (!stopping) {
        tickWake.wait(lock, [&] { return stopping || hub.subscribers() > 0; });
        // wait_for returns the predicate's value, so false means that a full second passed without
        // a stop. Subscribers are counted again because the last page may have closed during that
        // second. The status is built with tickMutex held and takes cacheMutex inside, so code
        // holding cacheMutex must not go on to take tickMutex.
        if (!tickWake.wait_for(lock, std::chrono::seconds(1), [&] { return stopping; }) && hub.subscribers() > 0)
            hub.publish(http::serverSentEvent("status", metersJson(false)));
    }
}

void WebServer::take(const reading::ReadingPtr& reading)
{
    // The window takes each reading before the check for subscribers, so that a page opened later
    // finds its charts filled from the time when nobody was watching.
    window.take(reading);
    if (hub.subscribers() == 0)
        return;
    // The event's id is when it was read, in seconds since 1970: the
    // charts' time, on the server's clock.
    hub.publish(http::serverSentEvent("reading", reading->valuesEnvelope(), std::to_string(reading->epochSecond())),
                false);
}

// Pairs with take(), which publishes its reading events with false as the last argument, unlike
// the status events: the hand-over for a cycle's readings is asked for once, here, and not once
// per reading.
void WebServer::cycleEnded() { hub.handOver(); }

void WebServer::changed(const reading::MeterChange& change)
{
    // Any state other than Reading marks a gap in the meter's window, with or without a page open,
    // so that the charts can break there.
    if (change.state != reading::MeterState::Reading)
        window.gap(change.meter->dataId);
    // Told at once, not at the next second's status.
    if (hub.subscribers() > 0)
        hub.publish(http::serverSentEvent("status", metersJson(false)));
}

// Returns null when the text is not a whole number or when no meter has that id; the first match
// wins. The view is shared, so the caller can go on using it even if the directory drops the meter
// meanwhile.
std::shared_ptr<const reading::MeterView> WebServer::meterWith(const std::string& dataId) const
{
    const auto id = text::wholeNumber(dataId);
    for (const auto& view : *directory.meters())
        if (id && view->identity().dataId == *id)
            return view;
    return nullptr;
}

// Joins a cached part per meter with what must be fresh in each answer. The two forms, with and
// without the latest values, have a cache each, so the status event each second and /api/meters do
// not overwrite each other's text.
std::string WebServer::metersJson(bool latest) const
{
    // One list is taken and used to the end, so the loop and the pruning below agree on which
    // meters exist even if the directory changes in between.
    const auto views = directory.meters();
    std::string all = "[";
    for (std::size_t k = 0; k < views->size(); ++k) {
        const std::shared_ptr<const reading::MeterView>& view = (*views)[k];
        const auto stats = view->stats();
        {
            const std::lock_guard<std::mutex> lock(cacheMutex);
            Cached& cached = (latest ? withLatest : withoutLatest)[view];
            // Compares the pointers to the statistics, not their contents: the text is built again
            // only when the view hands out another statistics object. A new entry has no text yet
            // and is filled here too.
            if (cached.stats != stats) {
                cached.text = publishedPart(*view, *stats, latest);
                cached.stats = stats;
            }
            all += (k == 0 ? "" : ",") + cached.text;
        }
        // Asked after the block above has released cacheMutex. verdictOf locks the same mutex,
        // which is not recursive, so calling it inside the block would deadlock.
        const std::string verdict = verdictOf(view);
        all += ",\"verdict\":" + reading::jsonString(verdict) +
               ",\"verdictMeaning\":" + reading::jsonString(reading::verdictMeaning(verdict)) +
               ",\"verdictCurrent\":" + (reading::verdictCurrent(verdict) ? "true" : "false");
        if (mqtt != nullptr) {
            const reading::PublishCounts counts = mqtt->countsOf(view->identity().dataId);
            all += ",\"mqtt\":{\"queued\":" + std::to_string(counts.queued) +
                   ",\"dropped\":" + std::to_string(counts.dropped) +
                   ",\"published\":" + std::to_string(counts.published) + "}";
        }
        // An age on the steady clock, so setting the system's time does not disturb it. The cast
        // drops fractions: 2.9 seconds is shown as 2. It is null until there has been a reading.
        all += ",\"secondsSinceLatest\":" +
               (stats->latestAt ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     Clock::now() - *stats->latestAt)
                                                     .count())
                                : std::string("null")) +
               "}";
    }
    // Meters a reload dropped are forgotten.
    const std::lock_guard<std::mutex> lock(cacheMutex);
    // Both maps are pruned whichever form was asked for. The keys are the view pointers, so a
    // meter that the directory now represents by a new object loses its old entry as well. erase
    // returns the next iterator, which keeps the loop valid after a removal.
    for (auto* cache : {&withLatest, &withoutLatest})
        for (auto it = cache->begin(); it != cache->end();)
            it = std::find(views->begin(), views->end(), it->first) == views->end() ? cache->erase(it) : std::next(it);
    for (auto it = verdicts.begin(); it != verdicts.end();)
        it = std::find(views->begin(), views->end(), it->first) == views->end() ? verdicts.erase(it) : std::next(it);
    return all + "]";
}

// Remembers each meter's verdict for one second, so that several pages and the tick do not each
// ask the meter again.
std::string WebServer::verdictOf(const std::shared_ptr<const reading::MeterView>& meter) const
{
    const auto now = Clock::now();
    {
        const std::lock_guard<std::mutex> lock(cacheMutex);
        // Indexing creates an empty entry for a meter not seen before, and empty text stands for
        // "not asked yet".
        const Verdict& known = verdicts[meter];
        if (!known.text.empty() && now - known.asked < std::chrono::seconds(1))
            return known.text;
    }
    // Asked without the lock, so a slow meter does not hold up answers about the others. Two
    // callers may therefore ask at the same time, and the later one's result is kept. The second
    // counts from before the question was put, as now was read at the top.
    std::string verdict = meter->verdict();
    const std::lock_guard<std::mutex> lock(cacheMutex);
    verdicts[meter] = Verdict{verdict, now};
    return verdict;
}

std::optional<http::HttpResponse> WebServer::unauthorized(const http::HttpRequest& request) const
{
    const auto guard = std::atomic_load(&access);
    if (!guard)
        return std::nullopt;
    // The token is for a scrape; a user of the file may read everything.
    const bool scrape = request.path == "/metrics";
    if (scrape && guard->tokenAllowed(request))
        return std::nullopt;
    const http::Access::UserCheck user = guard->userCheck(request);
    if (user.allowed || (!guard->asksForUser() && !scrape))
        return std::nullopt;
    if (user.retryAfter.count() > 0) {
        // Guessed wrong too often: told when to try again, and not hashed.
        auto later = http::HttpResponse::text(429, "too many wrong passwords from " + request.client +
                                                       "; try again in " + std::to_string(user.retryAfter.count()) +
                                                       " s");
        later.headers.emplace_back("Retry-After", std::to_string(user.retryAfter.count()));
        later.headers.emplace_back("Cache-Control", "no-store");
        return later;
    }
    auto refused = http::HttpResponse::text(
        401, scrape && guard->asksForToken()
                 ? "/metrics asks for its bearer token (--metrics-token)" +
                       std::string(guard->asksForUser() ? " or a user and password (--http-auth)" : "")
                 : "this page asks for a user and password (--http-auth)");
    if (guard->asksForUser())
        refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"bench-host\", charset=\"UTF-8\"");
    if (scrape && guard->asksForToken())
        refused.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"bench-host\"");
    refused.headers.emplace_back("Cache-Control", "no-store");
    return refused;
}

http::HttpResponse WebServer::route(const http::HttpRequest& request) const
{
    // Comes before any look at the path, so a refused request does not learn which paths or meters
    // exist.
    if (auto refused = unauthorized(request))
        return std::move(*refused);
    const std::string& path = request.path;
    // A parameter a route does not know is a mistake to say, not to pass
    // over: these routes take none.
    const bool parameterless = path == "/api/meters" || path == "/api/quantities" || path == "/api/site" ||
                               path == "/metrics" || path == "/events" ||
                               (path.rfind("/api/meters/", 0) == 0 && path.find('/', 12) != std::string::npos);
    // The 12 above is the length of "/api/meters/", so the search finds the slash after the id:
    // /api/meters/7/series?x=1 is refused here, while /api/meters/7 goes on to the 404 below. The
    // history routes check their own parameters in historyFilter.
    if (parameterless && !request.params.empty())
        return apiError(400, path + " takes no parameters (given " + request.params.front().first + ")");
    if (path == "/api/meters")
        return meters(request);
    if (path == "/api/quantities")
        return quantities(request);
    if (path == "/api/site")
        return site(request);
    if (path == "/metrics")
        return metrics(request);
    if (path == "/events")
        return events(request);
    if (path == "/api/history")
        return history(request, history::ExportFormat::JsonLines);
    if (path == "/api/history.csv")
        return history(request, history::ExportFormat::Csv);
    if (path == "/api/outages")
        return outages(request);
    if (path == "/api/history/series")
        return storedSeries(request);
    const std::string prefix = "/api/meters/";
    if (path.rfind(prefix, 0) == 0) {
        const auto slash = path.find('/', prefix.size());
        // For /api/meters/12/series the slash is at 14, so the id is the 2 characters from 12 on,
        // "12", and the rest is "series". A longer tail such as "series/x" matches neither name
        // and gets the 404.
        const std::string id = path.substr(prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
        const std::string what = slash == std::string::npos ? "" : path.substr(slash + 1);
        if (what != "snapshot" && what != "series")
            return apiError(404, "no such path: a meter has /snapshot and /series");
        // Separates a badly written number from an unknown meter: text of digits and minus signs
        // that wholeNumber refuses, such as "007", gets a 400 that says how to write it, while an
        // empty id or "abc" goes on to the 404.
        if (!text::wholeNumber(id) && !id.empty() && id.find_first_not_of("-0123456789") == std::string::npos)
            return apiError(400, "a meter's dataId is written as /api/meters lists it, with no leading zero, not '" +
                                     id + "'");
        const auto meter = meterWith(id);
        if (meter == nullptr)
            return apiError(404, "no meter with dataId " + id + "; /api/meters lists them");
        return what == "snapshot" ? snapshot(*meter) : series(*meter);
    }
    if (path.rfind("/api/", 0) == 0)
        return apiError(404, "no such path; the API has /api/meters, /api/site, /api/quantities, /api/history, "
                             "/api/history.csv, /api/history/series and /api/outages");
    return asset(request);
}

http::HttpResponse WebServer::asset(const http::HttpRequest& request) const
{
    const Asset* found = findAsset(request.path);
    // The report's own files are inlined in the report, not served.
    if (found == nullptr || request.path.rfind("/report", 0) == 0)
        return http::HttpResponse::text(404, "no such path");
    http::HttpResponse response;
    response.type = found->type;
    response.body = found->text();
    // no-cache lets a browser store the file but makes it check with the server before using it
    // again, so a page does not go on with files from an earlier run.
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

http::HttpResponse WebServer::meters(const http::HttpRequest&) const { return json(metersJson(true)); }

http::HttpResponse WebServer::quantities(const http::HttpRequest&) const { return json(reading::quantitiesJson()); }

http::HttpResponse WebServer::snapshot(const reading::MeterView& meter) const
{
    // Asked of the device now, as the controller's own page asks it.
    return json(meter.snapshotText());
}

http::HttpResponse WebServer::series(const reading::MeterView& meter) const
{
    return json(*window.seriesJson(meter.identity().dataId));
}

void WebServer::allow(std::shared_ptr<const http::Access> given)
{
    const auto before = std::atomic_exchange(&access, given);
    if (before && given)
        hub.endOwners([before, given](const std::string& user) { return before->sameUserIn(user, *given); });
}

http::HttpResponse WebServer::events(const http::HttpRequest& request) const
{
    http::HttpResponse response;
    response.type = "text/event-stream";
    response.headers.emplace_back("Cache-Control", "no-store");
    // Whom the stream was allowed for, to end it when a reload no longer
    // allows them.
    std::string owner = std::atomic_load(&access) ? http::Access::userNamed(request) : "";
    response.handOver = [this, owner = std::move(owner)](int socket, std::function<void()> done) {
        hub.adopt(socket, std::move(done), owner);
        // The second's status starts with the first page; the lock makes
        // sure the tick is waiting, not about to.
        { const std::lock_guard<std::mutex> lock(tickMutex); }
        tickWake.notify_all();
    };
    return response;
}

// Fills filter from the request's parameters and returns nothing, or returns the error to send,
// after which filter may be half filled. A route that does not know "units" passes null for it,
// and the name is then refused as unknown like any other.
std::optional<http::HttpResponse> WebServer::historyFilter(const http::HttpRequest& request, history::HistoryFilter& filter,
                                                          bool* units) const
{
    if (historyFile.empty())
        return apiError(404, "this run keeps no history; start it with --history FILE");
    for (const auto& [name, value] : request.params) {
        // Checked ahead of the values, so that a repeated parameter is an error and not a silent
        // choice between two values.
        if (request.countOf(name) > 1)
            return apiError(400, name + " is given more than once");
        if (name == "units" && units != nullptr) {
            if (value != "0" && value != "1")
                return apiError(400, "units takes 1 (each quantity in its unit) or 0 (the device's values), not '" +
                                         value + "'");
            *units = value == "1";
        } else if (name == "dataId") {
            filter.dataId = text::wholeNumber(value);
            if (!filter.dataId)
                return apiError(400, "dataId must be a whole number, not '" + value + "'");
        } else if (name == "since" || name == "until") {
            const auto epoch = reading::parseLocalTime(value);
            if (!epoch)
                return apiError(400, name + " takes " + reading::kLocalTimeForm + ", not '" + value + "'");
            (name == "since" ? filter.since : filter.until) = epoch;
        } else {
            return apiError(400, "unknown parameter " + name + " (dataId, since, until" +
                                     (units != nullptr ? ", units)" : ")"));
        }
    }
    return std::nullopt;
}

http::HttpResponse WebServer::history(const http::HttpRequest& request, history::ExportFormat format) const
{
    history::HistoryFilter filter;
    bool inUnits = false;
    if (auto refused = historyFilter(request, filter, format == history::ExportFormat::Csv ? &inUnits : nullptr))
        return std::move(*refused);
    http::HttpResponse response;
    if (format == history::ExportFormat::Csv) {
        response.type = "text/csv; charset=utf-8";
        response.headers.emplace_back(
            "Content-Disposition",
            "attachment; filename=\"history" + (filter.dataId ? "-" + std::to_string(*filter.dataId) : std::string()) +
                ".csv\"");
    } else {
        response.type = "application/x-ndjson; charset=utf-8";
    }
    try {
        auto store = history::HistoryStore::openForReading(historyFile);
        std::optional<history::ExportUnits> units;
        if (inUnits) {
            // Each reading in the profile it was taken under; those stored
            // before profiles were, in the profile of the meter polled now.
            std::map<std::int64_t, reading::ProfilePtr> profiles;
            for (const auto& view : *directory.meters())
                profiles[view->identity().dataId] = view->identity().profile;
            std::vector<std::string> notes;
            units = history::exportUnits(history::meterProfiles(store, filter, profiles, false, notes));
        }
        response.stream = std::make_shared<HistoryStream>(std::move(store), filter, format, std::move(units));
    } catch (const history::HistoryError& error) {
        return apiError(500, error.what());
    }
    return response;
}

http::HttpResponse WebServer::outages(const http::HttpRequest& request) const
{
    history::HistoryFilter filter;
    if (auto refused = historyFilter(request, filter))
        return std::move(*refused);
    try {
        const auto found = history::outagesOf(history::HistoryStore::openForReading(historyFile), filter);
        std::string text = "[";
        for (const history::Outage& outage : found) {
            // The text holds just the opening bracket before the first outage, so a length over 1
            // means that a comma is due. With no outages the answer is "[]".
            if (text.size() > 1)
                text += ",";
            text += "{\"dataId\":" + std::to_string(outage.dataId) + ",\"port\":" + reading::jsonString(outage.port) +
                    ",\"unit\":" + (outage.unit ? std::to_string(*outage.unit) : std::string("null")) + ",\"from\":";
            reading::appendNumber(text, outage.from);
            text += ",\"to\":";
            reading::appendNumber(text, outage.to);
            text += ",\"seconds\":";
            reading::appendNumber(text, outage.seconds());
            text += ",\"clockStep\":";
            reading::appendNumber(text, outage.clockStep);
            text += ",\"kind\":" + reading::jsonString(outage.kind) +
                    ",\"failedPolls\":" + std::to_string(outage.failedPolls) +
                    ",\"end\":" + reading::jsonString(history::endName(outage.end)) + "}";
        }
        return json(text + "]");
    } catch (const history::HistoryError& error) {
        return apiError(500, error.what());
    }
}

http::HttpResponse WebServer::storedSeries(const http::HttpRequest& request) const
{
    history::HistoryFilter filter;
    if (auto refused = historyFilter(request, filter))
        return std::move(*refused);
    // The filter allows a missing dataId, but storedChartsJson describes a single meter, so it is
    // required here.
    if (!filter.dataId)
        return apiError(400, "/api/history/series needs the meter's dataId");
    try {
        return json(storedChartsJson(history::HistoryStore::openForReading(historyFile), filter));
    } catch (const history::HistoryError& error) {
        return apiError(500, error.what());
    }
}

http::HttpResponse WebServer::metrics(const http::HttpRequest& request) const
{
    MetricsSources sources;
    sources.site = siteName;
    sources.mqtt = mqtt;
    sources.history = historyWriter;
    sources.server = ServerHealth{server.connectionsServed(), server.connectionsRefused(), hub.subscribers(),
                                  hub.dropped(), server.unsentBytes() + hub.unsentBytes()};
    http::HttpResponse response;
    response.type = "text/plain; version=0.0.4; charset=utf-8";
    response.body = metricsText(*directory.meters(), sources);
    // A site's scrape is large and compresses well, as Prometheus asks it.
    response.headers.emplace_back("Vary", "Accept-Encoding");
    if (acceptsGzip(request.header("accept-encoding"))) {
        response.body = gzipped(response.body);
        response.headers.emplace_back("Content-Encoding", "gzip");
    }
    return response;
}

http::HttpResponse WebServer::site(const http::HttpRequest&) const
{
    // Tells whether the run was given a history file, without which historyFilter answers the
    // stored-history routes with a 404, and how many meters the directory lists now.
    return json("{\"history\":" + std::string(historyFile.empty() ? "false" : "true") +
                ",\"meters\":" + std::to_string(directory.meters()->size()) + "}");
}

}  // namespace tools::web
