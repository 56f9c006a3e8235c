// The user-confirmed idle recovery of an interrupted native render, and the
// walk of the recovery root it shares with the render's look-up of an
// earlier request's journal.
//
//   std::string reply = service.recoverIdlePreferences(true, control);   // off the main thread
//   // {"copiedPdfRetained":false,"countCredit":false,"documentsOpened":0,"inputRetained":false,
//   //  "preferencesRestored":true,"retainedUnconfirmedExport":false,"state":"recovered"}
//
// A run takes the service lock (tried), the per-user admission and the
// recovery root's lock, finds the one journal (or the admission's resolved
// receipt), proves the journal, the input copy, the exports and the render's
// owner process gone, connects to the one recorded Office process without
// launching it, and puts each recorded preference back with read-back: the
// plain sequence last-recorded first, the Excel guard sequence in the order
// '1203', 'Xaso', '1331' after closing the owned blank guard workbook. It
// then resolves the journal into its receipt and removes the input copy.
//
// Rules kept:
// - The first doubt stops the run; nothing the journal names is removed or
//   resolved then, so a later run reads it again. Preferences already
//   written stay written.
// - Around every event the journal, the input copy, the held export and
//   the owner process are re-proved (for a Word journal before every
//   event), and the addressed process re-identified; no event waits more
//   than 2 seconds or past the run's deadline.
// - The admission is claimed before the first write to Office.
// - The walk follows no link and stops at 10,000 entries.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "services/native_office.h"

namespace quillmere::production {

inline constexpr std::size_t kMaxRecoveryWalkEntries = 10000;

// A depth-first walk under `root` without following links: `visit` sees
// every entry's path, name and lstat record and answers whether to stop.
// Folders are descended into after their visit; links never.
enum class WalkEnd : std::uint8_t { unopened, complete, incomplete, stopped };
using WalkVisit = std::function<OfficeResult<bool>(const std::string& path, std::string_view name, const struct stat&)>;
OfficeResult<WalkEnd> walkRecoveryRoot(std::string_view root, const WalkVisit& visit);

}  // namespace quillmere::production
