/*
 * Each function passes its own name to undefined_functions, so the process exits before an
 * argument is read or an output structure is filled.
 */
#include "chunksave/TimeFunctions.h"

#include "chunksave/FileFunctions.h"

namespace chunksave {

void To_FILETIME(const SYSTEMTIME&, FILETIME*)
{
    undefined_functions("To_FILETIME");
}

void FILETIME_Now(FILETIME*)
{
    undefined_functions("FILETIME_Now");
}

void Now()
{
    undefined_functions("Now");
}

void FileTimeToSystemTime(const FILETIME*, SYSTEMTIME*)
{
    undefined_functions("FileTimeToSystemTime");
}

void FileTimeToLocalFileTime(const FILETIME*, FILETIME*)
{
    undefined_functions("FileTimeToLocalFileTime");
}

}  // namespace chunksave
