// ScannedIOTSrc.h - the I/O scanning engine's timing source.
//
// A user-mode source with one tick per scan start and the CLOCK_REALTIME
// moment the last scan's deadline passed, against which the period wait
// checks an iteration's start and end.  At most one exists, registered under
// kScannedIOTSrcName.  The class and g_scannedIOTSrc are private to
// ScannedIOTSrc.cpp; the engine reaches them only through the four exported
// functions of pxalarms.h.  g_scannedIOTSrc is cleared whenever the source
// is aborted or destroyed, whichever call removed it.
#pragma once

namespace pxalarms {

constexpr char kScannedIOTSrcName[] = "Synchronize to Tidewell";

}  // namespace pxalarms
