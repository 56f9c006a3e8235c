// The Excel guard workbook's own checks: the typed workbook count, the
// creation of one blank workbook of the service's own and its proof.
//
// Before the admitted workbook is opened, the render has Excel create one
// new blank workbook and proves that it is a fresh, never-saved, unchanged
// blank ("Book1" to "Book999999") in the verified process; from then on
// Excel must hold exactly the guard (or the guard and the target).
//
//   BlankCreationProgress progress;
//   auto name = makeOwnedBlank(events, remaining, sameExcelProcess, progress);
//   // progress.requested && !progress.proven: Excel may hold a workbook
//   // that was not proved - the request's completion is uncertain.
//
// Rules kept: a count matches only as the exact typed integer (no 'doub',
// no text, no other 'comp' value); nothing is retried; every refusal after
// the creation event was sent is uncertain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "services/office_ae.h"
#include "services/office_events.h"

namespace quillmere::production {

// The creation event was sent (`requested`); the new workbook was proved
// the owned blank (`proven`).
struct BlankCreationProgress {
    bool requested = false;
    bool proven = false;
};

// 'core' 'cnte' of the application's 'X141' elements; the raw reply.
OfficeResult<AEDesc> workbookCount(NativeOfficeEvents& events, double timeoutSeconds);
// The reply is exactly `expected` (0, 1 or 2) in its own count type.
bool workbookCountMatches(const AEDesc& reply, std::int32_t expected);
// The creation reply is a reference to workbook 1 or to a valid blank name.
bool createdBlankReferenceValid(const AEDesc& reply);
// The four replies ('pnam', '1289', '1773', '1842') describe the unchanged
// unsaved blank called `expectedName`.
bool ownedBlankProof(const AEDesc& name, const AEDesc& path, const AEDesc& fullName, const AEDesc& saved,
                     std::string_view expectedName);

// '1208', '1267', '1272' and '1271' of the application, each in its
// canonical form; the first failure ends it.
OfficeResult<CalculationTuple> readCalculation(const std::function<OfficeResult<AEDesc>(const AEDesc&)>& read);

using EventTimeout = std::function<OfficeResult<double>()>;
using ProcessConfirmation = std::function<OfficeResult<void>()>;
// Creates and proves the guard; its name.
OfficeResult<std::string> makeOwnedBlank(NativeOfficeEvents& events, const EventTimeout& timeout,
                                         const ProcessConfirmation& confirmProcess, BlankCreationProgress& progress);

}  // namespace quillmere::production
