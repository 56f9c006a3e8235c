// The engine interface: the one boundary across which the native services
// (services/) use the document engine.
//
// What crosses it: texts (UTF-8, copied), unsigned integers, booleans,
// optional texts (an empty text is present), the records ScanRequest and
// ScanUpdate, the error EngineError, the callback ScanObserver and four kinds
// of shared objects, each held by std::shared_ptr:
//
//   ScanSession       bridge/scan_session.h      ScanSession::start(request, observer)
//   SavedResults      bridge/saved_results.h     SavedResults::create()
//   ReportExport      bridge/report_export.h     ReportExport::create()
//   DocumentRecovery  bridge/document_recovery.h DocumentRecovery::create()
//
// and two free functions (bridge/engine_functions.h). Saved-scan data
// always crosses as JSON text.
//
// How the services use it:
//   std::shared_ptr<SavedResults> view = state.view;   // copy the pointer for the call,
//   auto page = view->query(query_json);                // so a concurrent release of the
//                                                       // holder never destroys the object
//                                                       // under a running call
//   if (!page) reply_error(production::describe(page.error()));
//
// - Every call but the cancel operations may touch the file system or wait
//   for threads: make it off the main thread. The cancel operations
//   (ScanSession::cancel, SavedResults/ReportExport/DocumentRecovery::cancel)
//   never block and may run on the main thread; cancelling one object never
//   stops another (a view, an export or a recovery never stops a scan).
// - Every object may be used from several threads at once; each keeps its
//   own locks. Errors are values: nothing throws across the interface.
// - ScanObserver::updated runs on the session's owner thread, never on two
//   threads at once for one session; the observer moves user-interface work
//   to the main thread itself.
// - Destinations are checked by bridge/destination.h: nothing is written on
//   the protected volume "/Volumes/Corvalstone".
#pragma once

#include "bridge/destination.h"
#include "bridge/document_recovery.h"
#include "bridge/engine_error.h"
#include "bridge/engine_functions.h"
#include "bridge/report_export.h"
#include "bridge/saved_results.h"
#include "bridge/scan_request.h"
#include "bridge/scan_session.h"
