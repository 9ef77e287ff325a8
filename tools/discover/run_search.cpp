// A single search: every device (or one MAC address) is asked once, the
// reports are gathered until the search is complete (a quiet period without
// any report) or its longest wait is over, the worker is ended and the
// instance closed, and only then is anything printed, so that no report can
// arrive while the output is written. The library acknowledges each device
// itself once the callback has returned.
#include <csignal>
#include <cstdio>

#include "backlog.h"
#include "messages.h"
#include "output.h"
#include "platform.h"
#include "runs.h"
#include "session.h"

int RunSearch(const discover::Options &options)
{
    std::string error;
    if (!Platform_StartSockets(&error)) {
        PrintError(error);
        return discover::ExitNetwork;
    }

    // A machine with nothing but loopback up would look like a quiet
    // network: every search would end complete and empty.
    std::vector<discover::AdapterAddress> searched;
    const bool listed = Platform_ListSearchedAdapters(&searched);
    if (listed && searched.empty()) {
        PrintError(discover::NoAdapterText());
        Platform_StopSockets();
        return discover::ExitNetwork;
    }
    if (options.verbose && listed)
        std::fputs(discover::AdaptersSearchedText(searched).c_str(), stderr);

    Instance instance;
    if (!Instance_Open(&instance, options.port, options.adapters, &error)) {
        PrintError(error);
        Platform_StopSockets();
        return discover::ExitNetwork;
    }

    const int32_t asked = Instance_Request(&instance, options.macText);
    if (asked != VARNHOLT_OK) {
        PrintError("the discovery request was refused (result " + std::to_string(asked) + ")");
        Instance_Close(&instance);
        Platform_StopSockets();
        return discover::ExitNetwork;
    }

    Progress progress = {Platform_StderrIsTerminal(), 0};
    std::signal(SIGINT, OnInterrupt);
    const discover::SearchRule rule = discover::SearchRule_From(options);
    const SearchEnd end = Collect(instance.state.get(), rule, options.port, &progress);
    Instance_Close(&instance);
    Platform_StopSockets();
    std::signal(SIGINT, SIG_DFL);
    Progress_Clear(&progress);

    // The worker has ended and the instance is gone: nothing writes the
    // state any more.
    const discover::SearchSummary summary = {
        !end.interrupted && discover::Search_Complete(rule, end.state, end.atMs, end.lastReportMs, end.queuedBytes > 0),
        end.atMs, end.queuedDatagrams, end.queuedAfterQuiet};
    const SearchResult result = TakeResult(instance.state.get());
    if (end.state == discover::SearchState::TimedOut && !summary.complete)
        PrintError(end.queuedBytes > 0 ? discover::BacklogText(options, end.queuedBytes)
                                       : discover::IncompleteText(options));
    if (end.queuedAfterQuiet)
        PrintError(discover::QueuedAfterQuietText(options, end.queuedDatagrams));
    if (result.sendFailures != 0)
        PrintError("warning: a discovery request could not be sent; devices on some networks may be missing");
    if (result.droppedReports != 0)
        PrintError("warning: " + std::to_string(result.droppedReports) + " reports were lost for lack of memory");
    if (end.interrupted)
        PrintError(discover::InterruptedText());
    if (result.devices.empty() && !options.json && !options.csv && progress.enabled)
        std::fprintf(stderr, "no devices found\n");

    const std::string output = options.json  ? discover::FormatJson(result.devices, summary,
                                                                     options.verbose && listed ? &searched : nullptr)
                               : options.csv ? discover::FormatCsv(result.devices)
                                             : discover::FormatTable(result.devices);
    if (options.csv)
        Platform_BinaryOutput();
    if (!WriteOutput(output))
        return discover::ExitOutput;
    return end.interrupted ? discover::ExitInterrupted : discover::ExitOk;
}

