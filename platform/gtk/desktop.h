// The desktop of the windowed mode on GTK 3: the clipboard, opening a
// folder with the user's default application, weak references to the main
// window and free-standing native file choosers.
//
//   if (gtk_init_check(&argc, &argv)) platform::install_desktop(platform::gtk_desktop());
//   auto window = platform::current_desktop().window(gtk_window);   // weak: nullopt once destroyed
//
// Only the windowed mode links and installs it, after GTK has been
// initialised; the command line and the scan workers never load GTK. Every
// call is made on the GTK main thread.
#pragma once

#include <memory>

#include "platform/desktop.h"

namespace quillmere::platform {

std::shared_ptr<const Desktop> gtk_desktop();

}  // namespace quillmere::platform
