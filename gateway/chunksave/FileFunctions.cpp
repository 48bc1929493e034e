/*
 * Wraps POSIX calls and CFile behind Windows-style names and turns their outcomes into plain
 * values: a bool, 0 or 1, or a null pointer. Paths are split at the forward slash, and
 * ForceDirectories uses that split to climb towards the root. The helpers that have no
 * implementation here end in undefined_functions, which does not return, so code after such a call
 * does not run.
 */
#include "chunksave/FileFunctions.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace chunksave {

bool FileExists(const AnsiString& path)
{
    return access(path.c_str(), F_OK) == 0;
}

AnsiString ExtractFilePath(const AnsiString& path)
{
    // The slash itself is dropped: "/a/b" gives "/a", and "/a" gives an empty string.
    int slash = path.ReverseFind('/');
    return slash < 0 ? path : AnsiString(path.Left(slash));
}

bool DirectoryExists(const AnsiString& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool ForceDirectories(AnsiString path)
{
    if (path.Length() > 0 && path[path.Length() - 1] == '\\')
        path.SetLength(path.Length() - 1);
    if (path.Length() <= 2 || DirectoryExists(path))
        return true;
    AnsiString parent = ExtractFilePath(path);
    // A name without a slash is its own parent, so the recursion has to stop here or it would
    // never end.
    if (parent == path)
        return true;
    ForceDirectories(parent);
    undefined_functions("ForceDirectories");
}

int WriteFile(int descriptor, const void* bytes, unsigned count, unsigned* written)
{
    ssize_t n = write(descriptor, bytes, count);
    // Only a negative result is a failure. A short write still returns 1, so the caller has to
    // compare the written count with the requested one.
    if (n < 0) {
        fprintf(stderr, "write Errno:%d\n", errno);
        if (written)
            *written = 0;
        return 0;
    }
    if (written)
        *written = static_cast<unsigned>(n);
    return 1;
}

CFile* OpenCFile(const AnsiString& path, bool create)
{
    if (path.Length() == 0)
        return nullptr;
    CFile* file = new CFile();
    unsigned flags = CFile::modeReadWrite | (create ? static_cast<unsigned>(CFile::modeCreate) : 0u);
    // On success the caller owns the object and must delete it; on failure it is released here.
    if (!file->Open(path.c_str(), flags)) {
        delete file;
        return nullptr;
    }
    return file;
}

void undefined_functions(const char* name)
{
    printf("(%s) *** undefined functions ******************\n", name);
    fflush(stdout);
    // exit does not unwind the stack, so destructors of the callers' local objects do not run.
    exit(1);
}

void EmptyAndRemoveDir(const AnsiString&)
{
    undefined_functions("EmptyAndRemoveDir");
}

void RenameFile(const AnsiString&, const AnsiString&)
{
    undefined_functions("RenameFile");
}

void CopySingleFile(AnsiString firstFolder, const AnsiString& firstName, AnsiString secondFolder,
                    const AnsiString& secondName, bool)
{
    if (firstFolder.Length() > 0 && firstFolder[firstFolder.Length() - 1] != '\\')
        firstFolder += '\\';
    if (secondFolder.Length() > 0 && secondFolder[secondFolder.Length() - 1] != '\\')
        secondFolder += '\\';
    AnsiString from = firstFolder + firstName;
    AnsiString to = secondFolder + secondName;
    (void)from;
    (void)to;
    undefined_functions("CopySingleFile");
}

}  // namespace chunksave
