// Gives free heap memory back to the system once many connections have closed, so that
// a burst of connections does not leave the process large for the rest of its life.
#pragma once

namespace platform::http {

// Counts a connection that opens. Safe from any thread.
void NoteConnOpened();

// Counts a connection that closes; after a large drop in the number of open
// connections, returns the free heap memory of every thread to the system first. Safe
// from any thread.
void NoteConnClosed();

}  // namespace platform::http
