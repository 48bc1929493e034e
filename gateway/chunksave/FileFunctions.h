// The upload program's Win32- and C++Builder-style file and path helpers.
// Folder creation, renaming and copying are not provided
// on the board: those helpers end the process through undefined_functions.
#pragma once
#include "chunksave/AnsiString.h"
#include "chunksave/CFile.h"

namespace chunksave {

// The path exists (access test).
bool FileExists(const AnsiString& path);
// The text before the last "/"; the whole path when there is none.
AnsiString ExtractFilePath(const AnsiString& path);
// A status query of the path succeeds, whatever its type.
bool DirectoryExists(const AnsiString& path);
// Changes nothing for an empty, short (<= 2), existing or root path; else
// handles the parent first and then ends through undefined_functions.
bool ForceDirectories(AnsiString path);
// 1 and the count written; on failure "write Errno:%d\n" and 0.
int WriteFile(int descriptor, const void* bytes, unsigned count, unsigned* written);
// Null for an empty path; a new CFile opened read-write (create: created or
// truncated) or null.
CFile* OpenCFile(const AnsiString& path, bool create);

// Prints the name and ends the process with exit code 1.
[[noreturn]] void undefined_functions(const char* name);
[[noreturn]] void EmptyAndRemoveDir(const AnsiString& path);
[[noreturn]] void RenameFile(const AnsiString& from, const AnsiString& to);
[[noreturn]] void CopySingleFile(AnsiString firstFolder, const AnsiString& firstName, AnsiString secondFolder,
                                 const AnsiString& secondName, bool flag);

}  // namespace chunksave
