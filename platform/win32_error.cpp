/*
 * Translates POSIX errno values into Windows-style numeric error codes, and gives those codes and
 * the HTTP client's failure codes a sentence for the user in English or in the `pl` text. Both
 * functions search a static constexpr table linearly, allocate nothing and keep no state between
 * calls. Every code Win32FromErrno can return, except kErrorSuccess, has a row in SystemErrorText,
 * so a failed system call can be shown to the user by passing its errno through one function and
 * then the other.
 */
#include "platform/win32_error.h"

#include "platform/http_transport.h"

#include <cerrno>

namespace vel::platform {

// Several errno values share one code: ELOOP reads as a missing path, EISDIR as denied access, and
// EDQUOT and EFBIG as a full disk, so the code cannot be mapped back to a single errno.
uint32_t Win32FromErrno(int err) {
  struct Row {
    int err;
    uint32_t win32;
  };
  // Zero maps to kErrorSuccess, so a caller can pass errno along without first checking whether
  // the call failed.
  static constexpr Row kTable[] = {
      {0, kErrorSuccess},
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {ENAMETOOLONG, kErrorFilenameExcedRange},
      {ELOOP, kErrorPathNotFound},
      {EMFILE, kErrorTooManyOpenFiles},
      {ENFILE, kErrorTooManyOpenFiles},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EROFS, kErrorWriteProtect},
      {EBADF, kErrorInvalidHandle},
      {ENOMEM, kErrorNotEnoughMemory},
      {EINVAL, kErrorInvalidParameter},
      {EEXIST, kErrorFileExists},
      {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      {EFBIG, kErrorDiskFull},
      {EPIPE, kErrorBrokenPipe},
      {ENOTEMPTY, kErrorDirNotEmpty},
      {EISDIR, kErrorAccessDenied},
      {EBUSY, kErrorBusy},
      {EWOULDBLOCK, kErrorSharingViolation},
      {ETIMEDOUT, kErrorTimeout},
      {ENOSYS, kErrorCallNotImplemented},
      {EOPNOTSUPP, kErrorNotSupported},
      {ECANCELED, kErrorCancelled},
  };
  // The loop stops at the first matching row, so if an errno were listed twice, its later row
  // would never be reached.
  for (const Row& r : kTable)
    if (r.err == err) return r.win32;
  // Any errno not in the table, negative values included, falls back to kErrorInternalError and
  // never to success.
  return kErrorInternalError;
}

// The result points into a static table of string literals, so the caller frees nothing and the
// pointer stays valid for the life of the program.
const char* SystemErrorText(uint32_t code, bool english) {
  struct Row {
    uint32_t code;
    const char* en;
    const char* pl;
  };
  // Some codes share a text: kErrorNotEnoughMemory with kErrorOutOfMemory, and kErrorFileExists
  // with kErrorAlreadyExists. kErrorSuccess has no row.
  static constexpr Row kTexts[] = {
      {kErrorFileNotFound, "The file does not exist.", "Plik nie istnieje."},
      {kErrorPathNotFound, "The path does not lead to the file.", "Ścieżka nie prowadzi do pliku."},
      {kErrorTooManyOpenFiles, "Too many files are open.", "Otwartych jest zbyt wiele plików."},
      {kErrorAccessDenied, "Access is denied.", "Brak dostępu."},
      {kErrorInvalidHandle, "The handle is invalid.", "Nieprawidłowy uchwyt."},
      {kErrorNotEnoughMemory, "There is not enough memory.", "Za mało pamięci."},
      {kErrorInvalidData, "The data is invalid.", "Nieprawidłowe dane."},
      {kErrorOutOfMemory, "There is not enough memory.", "Za mało pamięci."},
      {kErrorWriteProtect, "The medium is write-protected.", "Nośnik jest chroniony przed zapisem."},
      {kErrorSharingViolation, "The file is in use by another program.", "Plik jest używany przez inny program."},
      {kErrorLockViolation, "A part of the file is locked by another program.",
       "Część pliku jest zablokowana przez inny program."},
      {kErrorNotSupported, "The request is not supported.", "Żądanie nie jest obsługiwane."},
      {kErrorFileExists, "The file already exists.", "Plik już istnieje."},
      {kErrorInvalidParameter, "The parameter is incorrect.", "Nieprawidłowy parametr."},
      {kErrorBrokenPipe, "The pipe has been ended.", "Potok został zamknięty."},
      {kErrorDiskFull, "There is not enough space on the disk.", "Za mało miejsca na dysku."},
      {kErrorCallNotImplemented, "The function is not available on this system.",
       "Funkcja nie jest dostępna w tym systemie."},
      {kErrorInvalidName, "The file name is not valid.", "Nieprawidłowa nazwa pliku."},
      {kErrorDirNotEmpty, "The folder is not empty.", "Folder nie jest pusty."},
      {kErrorBusy, "The resource is in use.", "Zasób jest w użyciu."},
      {kErrorAlreadyExists, "The file already exists.", "Plik już istnieje."},
      {kErrorFilenameExcedRange, "The file name is too long.", "Nazwa pliku jest zbyt długa."},
      {kErrorFileTooLarge, "The file is too large.", "Plik jest zbyt duży."},
      {kErrorDirectory, "The path names a folder, not a file.", "Ścieżka wskazuje folder, a nie plik."},
      {kErrorCancelled, "The operation was cancelled.", "Operacja została anulowana."},
      {kErrorInternalError, "An internal error occurred.", "Wystąpił błąd wewnętrzny."},
      {kErrorTimeout, "The time for the operation ran out.", "Upłynął czas operacji."},
      // What the HTTP client reports: the server and the reason it could not be used.
      {kInternetTimeout, "The server did not answer in time.", "Serwer nie odpowiedział w wyznaczonym czasie."},
      {kInternetInvalidUrl, "The server address is not valid.", "Adres serwera jest nieprawidłowy."},
      {kInternetUnrecognizedScheme, "The server address does not name a supported protocol.",
       "Adres serwera nie wskazuje obsługiwanego protokołu."},
      {kInternetNameNotResolved, "The server name or address could not be found.",
       "Nie można odnaleźć nazwy ani adresu serwera."},
      {kInternetLoginFailure, "The server or the proxy did not accept the user name or password.",
       "Serwer lub serwer proxy nie przyjął nazwy użytkownika lub hasła."},
      {kInternetCannotConnect, "A connection with the server could not be made.",
       "Nie można nawiązać połączenia z serwerem."},
      {kInternetConnectionAborted, "The connection with the server was broken off.",
       "Połączenie z serwerem zostało przerwane."},
      {kInternetConnectionReset, "The server reset the connection.", "Serwer zresetował połączenie."},
      {kInternetInvalidCa, "The server's certificate was issued by an authority that is not trusted.",
       "Certyfikat serwera wystawił niezaufany urząd certyfikacji."},
      {kInternetSecCertRevFailed, "The revocation of the server's certificate could not be checked.",
       "Nie można sprawdzić unieważnienia certyfikatu serwera."},
      {kHttpInvalidServerResponse, "The server's answer could not be read.", "Nie można odczytać odpowiedzi serwera."},
      {kHttpRedirectFailed, "The server sent the request elsewhere.", "Serwer przekierował żądanie w inne miejsce."},
      {kInternetSecurityChannelError, "A secure connection with the server could not be made.",
       "Nie można nawiązać bezpiecznego połączenia z serwerem."},
      {kInternetDecodingFailed, "The server's answer could not be decoded.",
       "Nie można zdekodować odpowiedzi serwera."},
  };
  // `english` selects the `en` text and otherwise the `pl` text. Every row fills in both.
  for (const Row& r : kTexts)
    if (r.code == code) return english ? r.en : r.pl;
  // Unknown codes and kErrorSuccess give nullptr, so a caller must check the result before
  // printing it.
  return nullptr;
}

}  // namespace vel::platform
