// The fixed texts of the run's log lines, each named once: the controller and the replacement
// write them, the tests compare with them. A failure line is its prefix followed at once by the
// error's description; a line about a path or a name, its text followed by that path or name.
// The message log's own lines are the Logger's (log/logger.h).
#pragma once

namespace logtext {

// The wait for the application: its name followed by one of these, once a poll.
inline constexpr const char* kIsRunning = " is running";
inline constexpr const char* kIsTerminated = " is terminated";

// The lock that keeps other runs on the installed application out, and its record.
inline constexpr const char* kFailedLock = "Failed lock:";

// The update package: the Download folder follows "path:".
inline constexpr const char* kPath = "path:";
inline constexpr const char* kGetPathFail = "getPath fail: ";
inline constexpr const char* kGetUpdateFileFailed = "getUpdateFile failed";

// The disk image tool: its path and the verb, then one of these.
inline constexpr const char* kToolCouldNotStart = " could not be started: ";
inline constexpr const char* kToolEndedBySignal = " was ended by signal ";
inline constexpr const char* kToolExitedWithStatus = " exited with status ";

// The volume: "volumes : ", then each mount path; the derived name follows "volume is not
// exist:".
inline constexpr const char* kVolumes = "volumes : ";
inline constexpr const char* kVolumeIsNotExist = "volume is not exist:";
inline constexpr const char* kFailToGetVolumePath = "fail to get volume path";

// The replacement.
inline constexpr const char* kMoveToTemp = "move to temp";
/// The set-aside's failure. The log's own failed removal of the old log reads the same
/// (Logger::kRemovalFailed), though it moves nothing.
inline constexpr const char* kFailedMovingTemp = "Failed moving temp:";
inline constexpr const char* kFailedVerify = "Failed verify:";
inline constexpr const char* kFailedCopy = "Failed copy:";
inline constexpr const char* kCopyComplete = "copy complete";
inline constexpr const char* kRollbackSucceed = "rollback succeed";
inline constexpr const char* kRollbackFailed = "rollback failed:";
inline constexpr const char* kRemoveTempFailed = "remove temp Failed:";
/// Followed by tempAppPath, when the set-aside bundle is all that is left of the installed one.
inline constexpr const char* kKeptPreviousVersion = "kept the previous version at ";

// What an interrupted run left: the lock's record, then the set-aside bundle.
/// Followed by why, then kRecordLeftAsItIs.
inline constexpr const char* kNotTrustingRecord = "not trusting the lock's record ";
inline constexpr const char* kRecordLeftAsItIs = ": what it names is left as it is";
/// Followed by tempAppPath.
inline constexpr const char* kRestoredPreviousVersion = "restored the previous version from ";
inline constexpr const char* kCouldNotRestorePreviousVersion =
    "could not restore the previous version:";
/// Followed by tempAppPath.
inline constexpr const char* kRemovedPreviousVersion = "removed the previous version left at ";

// The relaunch, added to the log already written.
inline constexpr const char* kOpenFailed = "open failed:";

}  // namespace logtext
