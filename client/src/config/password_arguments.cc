#include "config/password_arguments.h"

#include <cstring>

namespace qar {

namespace {

// Zeroes `value` when it is the password; the kernel shows the argument area as it is now.
void scrubIfPassword(char* value, const std::string& password) {
  if (value != nullptr && password == value) std::memset(value, 0, password.size());
}

// Zeroes the value of every "password=" piece of `argument` that is the password: the client's
// options given as a FUSE option list ("-o host=H,password=SECRET", "-opassword=SECRET",
// "--fuse-option=password=SECRET").
void scrubPasswordPieces(char* argument, const std::string& password) {
  for (const char* prefix : {"--fuse-option=", "-o"}) {
    if (std::strncmp(argument, prefix, std::strlen(prefix)) == 0) {
      argument += std::strlen(prefix);
      break;
    }
  }
  constexpr const char kPiece[] = "password=";
  constexpr size_t kPieceLength = sizeof(kPiece) - 1;
  for (char* piece = argument; piece != nullptr;) {
    // Found before the value is zeroed, which would hide the rest of the argument from strchr.
    char* comma = std::strchr(piece, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - piece) : std::strlen(piece);
    if (length == kPieceLength + password.size() && std::strncmp(piece, kPiece, kPieceLength) == 0 &&
        std::memcmp(piece + kPieceLength, password.data(), password.size()) == 0) {
      std::memset(piece + kPieceLength, 0, password.size());
    }
    piece = comma != nullptr ? comma + 1 : nullptr;
  }
}

}  // namespace

void scrubPasswordArguments(int argc, char** argv, const std::string& password,
                            const std::string& shortFormsWithValues) {
  if (password.empty()) return;
  constexpr const char kLong[] = "--password";
  constexpr size_t kLongLength = sizeof(kLong) - 1;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    char* argument = argv[i];
    if (std::strcmp(argument, "--") == 0) return;
    scrubPasswordPieces(argument, password);
    if (std::strcmp(argument, kLong) == 0) {
      if (i + 1 < argc) scrubIfPassword(argv[++i], password);
    } else if (std::strncmp(argument, kLong, kLongLength) == 0 && argument[kLongLength] == '=') {
      scrubIfPassword(argument + kLongLength + 1, password);
    } else if (argument[0] == '-' && argument[1] != '-') {
      // A cluster of short options: flags, then at most one option whose value is the rest of the
      // argument or the next one. A 'p' inside another option's value ("-S/shop -p SECRET") is not
      // the password option, and "-fopassword=SECRET" is -f, then -o with its list.
      for (char* letter = argument + 1; *letter != '\0'; ++letter) {
        if (shortFormsWithValues.find(*letter) == std::string::npos) continue;
        char* value = letter[1] != '\0' ? letter + 1 : i + 1 < argc ? argv[++i]
                                                                    : nullptr;
        if (*letter == 'p') scrubIfPassword(value, password);
        if (*letter == 'o' && value != nullptr) scrubPasswordPieces(value, password);
        break;
      }
    }
  }
}

}  // namespace qar
