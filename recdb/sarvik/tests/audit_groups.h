// Recording groups of the audit tests and the audit fuzz target: one whole group with its
// scrubbing twin, one still open, one without a start and one with an unreadable stop.
#pragma once

namespace sarvik::test {

inline constexpr const char* kAuditGroupsSql =
    "INSERT INTO recording_groups_v2 (recording_id_bwc, recording_id_scrubber, starttime, stoptime) VALUES "
    "('rec-main', 'rec-scrub', '2023-11-14T22:00:00Z', '2023-11-14T22:10:00Z'),"
    "('rec-open', NULL, '2023-11-14T22:20:00+01', NULL),"
    "('rec-nostart', NULL, NULL, NULL),"
    "('rec-badstop', NULL, '2023-11-14T22:00:00Z', 'garbage')";

} // namespace sarvik::test
