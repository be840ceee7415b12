// The temporary files of the downloads, as other parts of the program and other instances
// of it meet them: a download's "{uuid}.hrf" in the temporary folder or hidden
// ".{uuid}.hrf" beside its destination (a random UUID v4, lower case) is held with flock for
// as long as its download writes or reads it. A process that dies (a crash, SIGKILL, a power
// loss) leaves its file unheld; such leftovers are removed from the temporary folder when
// the engine starts (the plain form only), and from a destination folder by the next run
// that downloads there (the hidden form only).
// A file that some running instance holds is never touched; and the local copy's
// wildcards never take one of these names for a file to copy.
//
//   is_temporary_name(".0f8fad5b-d9cb-469f-a165-70867728950e.hrf")   // true
//   is_temporary_name("0f8fad5b-d9cb-469f-a165-70867728950e.hrf")    // true
//   is_temporary_name(".report.hrf")                                 // false
//   remove_unheld_temporaries("/tmp", TemporaryForm::plain);         // at start
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "qmr-posix/fd.hpp"
#include "qmr-posix/system_calls.hpp"

namespace qmr::transfer {

// The name of one of the program's temporary files: "{uuid}.hrf" or ".{uuid}.hrf", the UUID
// of version 4 in its lower-case hyphenated form.
bool is_temporary_name(std::string_view name);

// Creates a new temporary file at the path that `make_name` gives (exclusively, never
// through a link, mode 0600), relative to the folder open as `folder` (AT_FDCWD: as the
// path stands), and holds it with flock. A remover that caught the name between the
// creation and the lock makes us start again with another name. The open descriptor, or one
// that is not open with errno set; `made` is the path created. Every call goes through `sys`.
posix::Fd create_held_temporary(int folder, const std::function<std::filesystem::path()>& make_name,
                                std::filesystem::path& made, const posix::SystemCalls& sys = posix::real_calls());

// The form of temporary name that a folder holds: a download writes the plain "{uuid}.hrf"
// only in the temporary folder and the hidden ".{uuid}.hrf" only beside its destination, so
// a file of the other form is not ours to remove, whatever its name says.
enum class TemporaryForm { plain, hidden };

// Removes every file of `folder` whose name is a temporary one of `form`, that belongs to
// the effective user and that nobody holds. Links, folders and other users' files stay;
// failures are ignored (a folder that cannot be listed leaves nothing to do).
void remove_unheld_temporaries(const std::filesystem::path& folder, TemporaryForm form,
                               const posix::SystemCalls& sys = posix::real_calls());

// remove_unheld_temporaries of the hidden form for a download's destination folder, once
// per run: a run is one thread, so the folders already seen are kept per thread. A wildcard
// download of thousands of files into one folder lists it only once.
void remove_unheld_temporaries_once(const std::filesystem::path& folder,
                                    const posix::SystemCalls& sys = posix::real_calls());

}  // namespace qmr::transfer
