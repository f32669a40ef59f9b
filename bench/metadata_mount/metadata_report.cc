/*
 * Turns the samples gathered over the alternating turns into printed lines and benchmark counters.
 * For each operation it compares median rates with the passthrough reference and, if there is one,
 * the baseline client, then sets them against floors computed from raw round trips. CPU, round
 * trip and change notice figures that belong to no single operation follow once at the end. Sample
 * sets are looked up by operation name, so the turns must have been recorded before reporting
 * starts.
 */
#include "metadata_mount/metadata_turns.h"

#include <cstdio>
#include <string>

#include "harness/figures.h"

namespace qar::bench::metadata_mount {

namespace {

// These strings are printed labels, keys into the sample maps and prefixes of counter names such
// as "ls -l cold ratio", so a name changed only here would no longer find its samples. The longest
// has 14 characters and fits the 15-wide column of the output.
constexpr const char* kOperations[] = {"create", "stat", "delete", "ls -l cold", "ls -l repeated"};

// Master requests per entry that the calling program waits for, where the client can do no fewer.
const std::map<std::string, double> kRequestsWaitedFor = {{"create", 2}, {"delete", 1}};

// One operation's rates: the reference's and each client's, and the clients' requests per entry.
void reportRates(benchmark::State& state, const MetadataRig& rig, MetadataTurns& t, const char* name) {
  // Ratios below divide one median by another rather than taking the median of per-turn ratios. A
  // client at 6000 entries/s against a passthrough at 8000 gives 0.75; higher is better for the
  // client.
  const Figures pass = figuresOf(t.passRates[name]), qar = figuresOf(t.qarRates[name]);
  const Figures requests = figuresOf(t.requestsPerCall[name]);
  std::printf(
      "  %-15s entries/s passthrough min %.0f median %.0f max %.0f; qar-client min %.0f median %.0f max %.0f;"
      " ratio %.2f%s; master requests per entry %.3f; kernel requests per entry %.3f\n",
      name, pass.min, pass.median, pass.max, qar.min, qar.median, qar.max, qar.median / pass.median,
      rig.knobs.passthroughXattrs && t.otherRates.count(name) != 0 ? " (like for like)" : "", requests.median,
      figuresOf(t.kernelRequestsPerCall[name]).median);
  state.counters[std::string(name) + " ratio"] = qar.median / pass.median;
  // The baseline is set against the same passthrough median, so both clients' ratios share one
  // denominator. This build / baseline above 1 means that this build is faster: 6000 against 5000
  // entries/s gives 1.20.
  if (rig.baseline) {
    const Figures base = figuresOf(t.baselineRates[name]);
    std::printf(
        "  %-15s entries/s baseline min %.0f median %.0f max %.0f; ratio %.2f; this build / baseline %.2f;"
        " master requests per entry %.3f; kernel requests per entry %.3f\n",
        name, base.min, base.median, base.max, base.median / pass.median, qar.median / base.median,
        figuresOf(t.baselineRequestsPerCall[name]).median, figuresOf(t.baselineKernelRequestsPerCall[name]).median);
    state.counters[std::string(name) + " ratio to baseline"] = qar.median / base.median;
  }
}

// One operation's floors of raw round trips, CPU per entry, and the other reference's listings.
void reportCosts(benchmark::State& state, const MetadataRig& rig, MetadataTurns& t, const char* name) {
  // Names the passthrough variant that is not the reference, hence the opposite of the wording in
  // the report's heading.
  const char* const otherName = rig.knobs.passthroughXattrs ? "without extended attributes" : "with extended attributes";
  const Figures pass = figuresOf(t.passRates[name]), qar = figuresOf(t.qarRates[name]);
  // Only create and delete are in the table; stat and the listings skip all three floors.
  auto waited = kRequestsWaitedFor.find(name);
  if (waited != kRequestsWaitedFor.end()) {
    // Rates become seconds per entry so that round trips, also in seconds, can be added. With a
    // passthrough at 10000 entries/s (100 us) and a 50 us round trip, create waits for two: 200
    // us, so 5000 entries/s and ratio 0.50. Delete waits for one: 150 us, about 6667 entries/s and
    // ratio 0.67.
    const double floorSeconds = 1.0 / pass.median + waited->second * figuresOf(t.roundTrips).median;
    std::printf("  %-15s floor (passthrough + %.0f raw round trips) %.0f entries/s, ratio %.2f\n", name,
                waited->second, 1.0 / floorSeconds, (1.0 / floorSeconds) / pass.median);
    // The same floor with raw round trips of the requests themselves: what the test master takes
    // for a creation or a removal beyond a lookup shows here, not in the client's share. The
    // turns' raw mutations are notified to the mounts, which the client's own are not.
    const bool creating = std::string(name) == "create";
    // Within this branch the name is either "create" or "delete", so anything but a creation is a
    // removal.
    const double mutationTrip = creating ? figuresOf(t.creationTrips).median : figuresOf(t.removalTrips).median;
    const double mutationFloor = 1.0 / pass.median + waited->second * mutationTrip;
    std::printf(
        "  %-15s floor (passthrough + %.0f raw round trips of the request itself, notified to the"
        " mounts) %.0f entries/s, ratio %.2f\n",
        name, waited->second, 1.0 / mutationFloor, (1.0 / mutationFloor) / pass.median);
    // These are single values taken once rather than samples per turn, so they are used directly
    // without a median.
    const double ownTrip = creating ? rig.unsubscribed.creation : rig.unsubscribed.removal;
    const double ownFloor = 1.0 / pass.median + waited->second * ownTrip;
    std::printf(
        "  %-15s floor (passthrough + %.0f raw round trips of the request itself, timed before any"
        " mount) %.0f entries/s, ratio %.2f\n",
        name, waited->second, 1.0 / ownFloor, (1.0 / ownFloor) / pass.median);
  }
  // Operations without CPU samples get no CPU lines, neither for this client nor for the baseline.
  if (t.clientCpuPerCall.count(name) != 0) {
    const Figures client = figuresOf(t.clientCpuPerCall[name]), servers = figuresOf(t.serverCpuPerCall[name]);
    std::printf(
        "  %-15s CPU us per entry: client min %.0f median %.0f max %.0f; servers min %.0f median %.0f"
        " max %.0f\n",
        name, client.min, client.median, client.max, servers.min, servers.median, servers.max);
    if (rig.baseline) {
      const Figures base = figuresOf(t.baselineCpuPerCall[name]);
      const Figures baseServers = figuresOf(t.baselineServerCpuPerCall[name]);
      std::printf(
          "  %-15s CPU us per entry: baseline client min %.0f median %.0f max %.0f; servers min %.0f"
          " median %.0f max %.0f\n",
          name, base.min, base.median, base.max, baseServers.min, baseServers.median, baseServers.max);
    }
  }
  // When both references were measured, the "(like for like)" mark goes to the one with extended
  // attributes: on this line if the main reference lacks them, otherwise on the line printed by
  // reportRates.
  if (t.otherRates.count(name) != 0) {
    // Like for like is the reference with extended attributes: the kernel then asks both file
    // systems for every entry's ACL, where the one without answers "not supported" once and is
    // asked no more.
    const Figures other = figuresOf(t.otherRates[name]);
    std::printf("  %-15s entries/s passthrough %s min %.0f median %.0f max %.0f; ratio %.2f%s\n", name, otherName,
                other.min, other.median, other.max, qar.median / other.median,
                rig.knobs.passthroughXattrs ? "" : " (like for like)");
    // The counter is named after the other variant's attributes, which keeps it apart from the
    // plain " ratio" counter of the same operation.
    state.counters[std::string(name) + " ratio " + (rig.knobs.passthroughXattrs ? "without xattrs" : "with xattrs")] =
        qar.median / other.median;
  }
}

// CPU per turn and the raw round trips.
void reportRoundTrips(const MetadataRig& rig, MetadataTurns& t) {
  const Figures clientFigures = figuresOf(t.clientCpu), serverFigures = figuresOf(t.serverCpu);
  std::printf("  CPU-s per turn client min %.2f median %.2f max %.2f; servers min %.2f median %.2f max %.2f\n",
              clientFigures.min, clientFigures.median, clientFigures.max, serverFigures.min, serverFigures.median,
              serverFigures.max);
  if (rig.baseline) {
    const Figures baselineFigures = figuresOf(t.baselineCpu);
    std::printf("  CPU-s per turn baseline client min %.2f median %.2f max %.2f\n", baselineFigures.min,
                baselineFigures.median, baselineFigures.max);
  }
  // Round trips are kept in seconds and scaled by 1e6 for printing: 0.00005 shows as 50.0 us.
  const Figures trip = figuresOf(t.roundTrips);
  std::printf("  raw master round trip min %.1f median %.1f max %.1f us\n", trip.min * 1e6, trip.median * 1e6,
              trip.max * 1e6);
  const Figures creation = figuresOf(t.creationTrips), removal = figuresOf(t.removalTrips);
  std::printf(
      "  raw master round trip of a creation min %.1f median %.1f max %.1f us; of a removal min %.1f"
      " median %.1f max %.1f us\n",
      creation.min * 1e6, creation.median * 1e6, creation.max * 1e6, removal.min * 1e6,
      removal.median * 1e6, removal.max * 1e6);
}

// What the servers' threads ran and waited, and the change notices.
void reportServers(const MetadataRig& rig, MetadataTurns& t) {
  // Thread times are in nanoseconds, unlike the round trips, so they are divided by 1e3 to print
  // microseconds: 12500 shows as 12.5. Time spent running is kept apart from time spent waiting
  // for a CPU, which tells the servers' own work from contention on the machine.
  const Figures creationRun = figuresOf(t.creationServerRun), creationWait = figuresOf(t.creationServerWait);
  const Figures removalRun = figuresOf(t.removalServerRun), removalWait = figuresOf(t.removalServerWait);
  const Figures lookupRun = figuresOf(t.lookupServerRun), lookupWait = figuresOf(t.lookupServerWait);
  std::printf(
      "  servers' threads per raw lookup: ran min %.1f median %.1f max %.1f us, waited for a CPU min %.1f"
      " median %.1f max %.1f us\n",
      lookupRun.min / 1e3, lookupRun.median / 1e3, lookupRun.max / 1e3, lookupWait.min / 1e3,
      lookupWait.median / 1e3, lookupWait.max / 1e3);
  std::printf(
      "  servers' threads per raw creation: ran min %.1f median %.1f max %.1f us, waited for a CPU min %.1f"
      " median %.1f max %.1f us; per raw removal: ran min %.1f median %.1f max %.1f us, waited min %.1f"
      " median %.1f max %.1f us\n",
      creationRun.min / 1e3, creationRun.median / 1e3, creationRun.max / 1e3, creationWait.min / 1e3,
      creationWait.median / 1e3, creationWait.max / 1e3, removalRun.min / 1e3, removalRun.median / 1e3,
      removalRun.max / 1e3, removalWait.min / 1e3, removalWait.median / 1e3, removalWait.max / 1e3);
  // Measured once before any mount, so single values stand here without minimum or maximum. Round
  // trips are scaled from seconds and thread times from nanoseconds within the same line.
  std::printf(
      "  raw master round trips before any mount (once): lookup %.1f, creation %.1f, removal %.1f us;"
      " servers' threads per lookup ran %.1f, waited for a CPU %.1f us; per creation ran %.1f, waited %.1f us;"
      " per removal ran %.1f, waited %.1f us\n",
      rig.unsubscribedLookup * 1e6, rig.unsubscribed.creation * 1e6, rig.unsubscribed.removal * 1e6,
      rig.unsubscribedLookupServers.ran / 1e3, rig.unsubscribedLookupServers.waited / 1e3,
      rig.unsubscribed.creationServers.ran / 1e3, rig.unsubscribed.creationServers.waited / 1e3,
      rig.unsubscribed.removalServers.ran / 1e3, rig.unsubscribed.removalServers.waited / 1e3);
  const Figures notices = figuresOf(t.noticeCpu), switches = figuresOf(t.noticeSwitches);
  std::printf(
      "  change notices of another session (%zu per turn): client CPU us per notice min %.1f median %.1f"
      " max %.1f; context switches per notice min %.2f median %.2f max %.2f\n",
      kRawMutationNotices, notices.min, notices.median, notices.max, switches.min, switches.median,
      switches.max);
  // These ratios compare costs, not rates, so they read the other way round from the operations'
  // ratios: below 1 means this build spends less per notice. With 20 us against 25 us the CPU
  // ratio is 0.80.
  if (rig.baseline) {
    const Figures baseNotices = figuresOf(t.baselineNoticeCpu), baseSwitches = figuresOf(t.baselineNoticeSwitches);
    std::printf(
        "  change notices of another session: baseline client CPU us per notice min %.1f median %.1f max"
        " %.1f; context switches per notice min %.2f median %.2f max %.2f; this build / baseline CPU %.2f,"
        " switches %.2f\n",
        baseNotices.min, baseNotices.median, baseNotices.max, baseSwitches.min, baseSwitches.median,
        baseSwitches.max, notices.median / baseNotices.median, switches.median / baseSwitches.median);
  }
}

}  // namespace

void reportMetadataTurns(benchmark::State& state, const MetadataRig& rig, MetadataTurns& t) {
  const bool referenceXattrs = rig.knobs.passthroughXattrs;
  const char* const referenceName = referenceXattrs ? "with extended attributes" : "without extended attributes";
  std::printf("\n%zu turns, alternating; %zu files created, stated, deleted; ls -l of %zu entries; passthrough %s\n",
              rig.knobs.turns, rig.knobs.files, rig.knobs.listed, referenceName);
  // Rates come before costs for each operation, so the floors and CPU lines appear directly
  // beneath the rates they explain.
  for (const char* name : kOperations) {
    reportRates(state, rig, t, name);
    reportCosts(state, rig, t, name);
  }
  reportRoundTrips(rig, t);
  reportServers(rig, t);
}

}  // namespace qar::bench::metadata_mount
