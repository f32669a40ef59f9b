#include "config/password_arguments.h"

#include <cstring>

namespace qar {

namespace {

// Zeroes `value`; the kernel shows the argument area as it is now.
void scrub(char* value) {
  if (value != nullptr) std::memset(value, 0, std::strlen(value));
}

// Zeroes the value of every "password=" piece of `argument`: the client's options given as a FUSE
// option list ("-o host=H,password=SECRET", "-opassword=SECRET", "--fuse-option=password=SECRET"),
// also where a piece names the list option itself, which is read as a list in its turn
// ("-o fuse-option=password=SECRET").
void scrubPasswordPieces(char* argument) {
  for (const char* prefix : {"--fuse-option=", "-o"}) {
    if (std::strncmp(argument, prefix, std::strlen(prefix)) == 0) {
      argument += std::strlen(prefix);
      break;
    }
  }
  constexpr const char kPiece[] = "password=";
  constexpr size_t kPieceLength = sizeof(kPiece) - 1;
  constexpr const char kList[] = "fuse-option=";
  constexpr size_t kListLength = sizeof(kList) - 1;
  for (char* piece = argument; piece != nullptr;) {
    // Found before the value is zeroed, which would hide the rest of the argument from strchr.
    char* comma = std::strchr(piece, ',');
    size_t length = comma != nullptr ? static_cast<size_t>(comma - piece) : std::strlen(piece);
    while (length >= kListLength && std::strncmp(piece, kList, kListLength) == 0) {
      piece += kListLength;
      length -= kListLength;
    }
    if (length >= kPieceLength && std::strncmp(piece, kPiece, kPieceLength) == 0) {
      std::memset(piece + kPieceLength, 0, length - kPieceLength);
    }
    piece = comma != nullptr ? comma + 1 : nullptr;
  }
}

}  // namespace

void scrubPasswordArguments(int argc, char** argv, const std::string& shortFormsWithValues) {
  constexpr const char kLong[] = "--password";
  constexpr size_t kLongLength = sizeof(kLong) - 1;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    char* argument = argv[i];
    if (std::strcmp(argument, "--") == 0) return;
    scrubPasswordPieces(argument);
    if (std::strcmp(argument, kLong) == 0) {
      if (i + 1 < argc) scrub(argv[++i]);
    } else if (std::strncmp(argument, kLong, kLongLength) == 0 && argument[kLongLength] == '=') {
      scrub(argument + kLongLength + 1);
    } else if (argument[0] == '-' && argument[1] != '-') {
      // A cluster of short options: flags, then at most one option whose value is the rest of the
      // argument or the next one. A 'p' inside another option's value ("-S/shop -p SECRET") is not
      // the password option, and "-fopassword=SECRET" is -f, then -o with its list.
      for (char* letter = argument + 1; *letter != '\0'; ++letter) {
        if (shortFormsWithValues.find(*letter) == std::string::npos) continue;
        char* value = letter[1] != '\0' ? letter + 1 : i + 1 < argc ? argv[++i]
                                                                    : nullptr;
        if (*letter == 'p') scrub(value);
        if (*letter == 'o' && value != nullptr) scrubPasswordPieces(value);
        break;
      }
    }
  }
}

}  // namespace qar
