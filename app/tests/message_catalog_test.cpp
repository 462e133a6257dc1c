/*
 * Tests a message catalog: the Polish, English and base text tables, the language-selecting table
 * that falls back to a caller's default, and the error formatter that joins a crypto-library
 * status text with a catalog text. One test pins exactly which ids each language answers, and
 * sample tables pin exact texts, including whitespace. A small scanner of printf conversions
 * checks that both languages take the same arguments. The FormatError test changes the crypto
 * library's process-wide language, so it sets it back to Polish when it ends.
 */
#include "app/message_catalog.h"

#include <gtest/gtest.h>

#include "platform/testing/test_support.h"

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "cryptolib/status.h"

namespace vel::app {
namespace {

constexpr uint32_t kEnglish = 1033;
constexpr uint32_t kPolish = 1045;
// Being non-ASCII, this default shows that Get hands back the caller's bytes unchanged; most gap
// cases below compare against it.
constexpr const char kDefault[] = "domyślny tekst wywołującego";


// Get returns a reference to out, and the return type copies it, so each call yields an
// independent string even though out is a local.
std::string Get(const CMessageTable& table, int id, const char* def = kDefault) {
  std::string out;
  return table.Get(out, id, def);
}

// Which ids each language answers: rows 102, 103, 201..262, 264..448 and the
// platform's own 500..501 (page notices), 510..527 (the printer-job mode),
// 535 (a page being drawn), 540..547 (pages checked before signing and
// printing), 560..566 (why an XML document was refused) and 580 (a
// signature's references refused for the work they ask);
// Polish lacks 410, 413, 427..438, 441, 442; English lacks 445..448.
bool HasRow(int id) {
  // The ranges add up to 286 ids: 2 + 247 (201..448 without 263) + 2 + 18 + 1 + 8 + 7 + 1, the
  // total the range test subtracts each language's gaps from.
  return id == 102 || id == 103 || (id >= 201 && id <= 448 && id != 263) || (id >= 500 && id <= 501) ||
         (id >= 510 && id <= 527) || id == 535 || (id >= 540 && id <= 547) ||
         (id >= 560 && id <= 566) || id == 580;
}
// Polish misses 1 + 1 + 12 + 2 = 16 of those ids.
bool PolishHas(int id) {
  return HasRow(id) && id != 410 && id != 413 && !(id >= 427 && id <= 438) && id != 441 && id != 442;
}
// English misses the 4 ids 445..448.
bool EnglishHas(int id) { return HasRow(id) && !(id >= 445 && id <= 448); }

// Checks that each language answers exactly the ids the predicates above allow, that no answer is
// empty or invalid UTF-8, and that out-of-range ids, including the int extremes, give null.
TEST(MessageCatalog, RangesAndGapsOfBothLanguages) {
  const CMessageTextPl pl;
  const CMessageTextEn en;
  int plCount = 0;
  int enCount = 0;
  // Starting at -5 and ending at 600 covers the edges of every range, plus negatives and the gap
  // before 102.
  for (int id = -5; id <= 600; ++id) {
    SCOPED_TRACE(::testing::Message() << "id " << id);
    const char* p = pl.GetText(id);
    const char* e = en.GetText(id);
    ASSERT_EQ(p != nullptr, PolishHas(id));
    ASSERT_EQ(e != nullptr, EnglishHas(id));
    for (const char* text : {p, e}) {
      if (text == nullptr) continue;
      EXPECT_NE(*text, '\0');
      EXPECT_TRUE(test::IsValidUtf8(text)) << text;
    }
    plCount += p != nullptr;
    enCount += e != nullptr;
  }
  // 286 - 16 = 270 Polish texts and 286 - 4 = 282 English texts; a count mismatch here would also
  // catch a duplicate or stray id that the per-id asserts miss.
  EXPECT_EQ(plCount, 286 - 16);
  EXPECT_EQ(enCount, 286 - 4);
  for (int id : {INT_MIN, -1, INT_MAX}) {
    EXPECT_EQ(pl.GetText(id), nullptr);
    EXPECT_EQ(en.GetText(id), nullptr);
  }
}

// The base table ignores the id: known ids, the gap 263 and 1000 all get the same
// localisation-error text.
TEST(MessageCatalog, BaseLanguageAnswersEveryIdWithLocalisationError) {
  const CMessageTextBase base;
  for (int id : {0, 102, 263, 448, 1000}) EXPECT_STREQ(base.GetText(id), "Wystąpił błąd lokalizacji");
}

TEST(MessageCatalog, LanguageChoice) {
  EXPECT_EQ(Get(CMessageTable(kEnglish), 405), "Close");
  // Only kEnglish selects English; zero, other languages, values above 16 bits and all-ones all
  // give Polish. GetLanguageId still reports the value exactly as given.
  for (uint32_t lang : {kPolish, 0u, 1031u, 1034u, 0x10409u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(::testing::Message() << "language " << lang);
    const CMessageTable table(lang);
    EXPECT_EQ(table.GetLanguageId(), lang);
    EXPECT_EQ(Get(table, 405), "Zamknij");
  }
}

// One id with its exact text in each language; compared with EXPECT_EQ on std::string, so trailing
// blanks and newlines count.
struct TextCase {
  int id;
  const char* pl;
  const char* en;
};

// A sample where a slip is likely: escapes, quotes, trailing and doubled
// blanks, diacritics, typographic apostrophes, format strings, shared texts.
constexpr TextCase kTextCases[] = {
    {209, "Plik o nazwie:\n%s\njuż istnieje. Czy chcesz go nadpisać?",
     "The file:\n%s\nalready exist. Do you want to overwrite it?"},
    {222, "Podpis poprawny.", "Correct signature."},
    {255, "Plik jest zablokowany przez inny program.\n ", "The file is blocked by other application."},
    {274, "Wystąpił błąd 0x%08X\n%s\npodczas próby otwarcia dokumentu %s.",
     "An error 0x%08X\n%s\noccurred while attempting to open document %s."},
    {278, "Nie można pokazać informacji. ", "Information cannot be displayed.\n"},
    {349, "Anuluj", "Cancel"},
    {364, "Anuluj", "Cancel"},
    {404, "Anuluj", "Cancel"},
    {371,
     "Uwaga! Jeśli naciśniesz przycisk \"Nie\" pytanie nie zostanie zadane ponownie,\nmogą także wystąpić problemy "
     "z poprawną weryfikacją podpisów.",
     "Attention!If you press \"NO\" the question will not be asked again,\nalso problems with positive verification "
     "might occur."},
    {377,
     "\nOtwarto dokument QERN-DOC.\nAplikacja Vellorum Sign nie wyświetla samodzielnie treści dokumentu.\nAby "
     "odczytać treść dokumentu należy nacisnąć przycisk: Prezentacja treści",
     "\nQERN-DOC document is open.\nVellorumSign does not show the document\u2019s content internally. \nTo read the "
     "document\u2019s content press the button: Show content"},
    {387, "Ustawienia znakowania czasem", "Timestamp configuration "},
    {402, "Pytaj o ścieżkę zapisu pliku KDOC", "Ask for  saving path of KDOC file"},
    {409, "Wystąpił błąd 0x%08X podczas generowania dokumentu.\n(%s).\nAplikacja zostanie zamknięta.",
     "An error has occured 0x%08X during generating file. \n(%s).\nAplication will be closed."},
    {412, "Wystąpił błąd!\nKod błędu : %d", "Error! Code: %d"},
    {414, "Okno programu Vellorum Sign jest już uruchomione.\nZamknij okno a następnie powtórz operację.",
     "Vellorum Sign is already run.\nClose the application, then repeat action."},
    {421, "Nieprawidłowa zawartość pliku \u2013 brak podpisu lub podpis uszkodzony.",
     "Unable to open file. Selected file does not contain signature or the signature is corrupted."},
    {423, "Trwa generowanie pliku KDOC...", "Generating KDOC file..."},
    {426, "Czas ze znacznika: ", "Time from timestamp: "},
    {515,
     "Folder drukarki %s należy do innego konta (%s). Może należeć tylko do root lub do Ciebie: jego właściciel "
     "mógłby podmienić foldery w nim i przejąć wydrukowane dokumenty.",
     "The printer's folder %s belongs to another account (%s). It may belong only to root or to you: its owner "
     "could put other folders in place of those in it and take the printed documents."},
    {517,
     "Do folderu drukarki %s mogą pisać inni użytkownicy (uprawnienia %04o), a nie ma on bitu sticky: każdy z "
     "nich mógłby podmienić foldery w nim.",
     "Other users may write to the printer's folder %s (mode %04o) and it has no sticky bit: any of them could "
     "put other folders in place of those in it."},
    {519, "\nAdministrator naprawi to poleceniem:\n%s", "\nAn administrator mends it with:\n%s"},
    {520, "\nMożesz to naprawić poleceniem:\n%s", "\nYou can mend it with:\n%s"},
    {524, "Drukarka nie zapisała zadania %s w ciągu %d sekund.",
     "The printer has not written the job %s within %d seconds."},
};

// Goes through CMessageTable rather than the language tables, so it also checks that the table
// picks the right language before lookup.
TEST(MessageCatalog, TextsInBothLanguages) {
  const CMessageTable pl(kPolish);
  const CMessageTable en(kEnglish);
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id);
    EXPECT_EQ(Get(pl, c.id), c.pl);
    EXPECT_EQ(Get(en, c.id), c.en);
  }
}

// polishDefault is the default passed to Get and the expected result; nullptr marks an id that
// must have a text of its own.
struct DefaultCase {
  int id;
  uint32_t language;
  const char* polishDefault;
};

// Where the chosen language has no text, the caller's Polish default shows,
// in English too.
constexpr DefaultCase kDefaultCases[] = {
    {0, kPolish, "Próba otwarcie pliku zakończyła się niepowodzeniem."},
    {0, kEnglish, "Próba otwarcie pliku zakończyła się niepowodzeniem."},
    {263, kPolish, kDefault},
    {263, kEnglish, kDefault},
    {101, kPolish, kDefault},
    {104, kEnglish, kDefault},
    {200, kPolish, kDefault},
    {449, kPolish, kDefault},
    {449, kEnglish, kDefault},
    {-1, kEnglish, kDefault},
    {410, kPolish, "Otwórz"},
    {413, kPolish, "\nBrak aplikacji umożliwiającej otwarcie pliku."},
    {432, kPolish, "Ważny do"},
    {445, kEnglish, kDefault},
    {446, kEnglish, kDefault},
    {447, kEnglish, kDefault},
    {448, kEnglish, kDefault},
    {444, kEnglish, nullptr},  // the last id English shares with Polish: it has a text
    {499, kEnglish, kDefault},
    {502, kPolish, kDefault},
    {509, kEnglish, kDefault},
    {528, kEnglish, kDefault},
};

// A gap gives the caller's default whether the id is missing in one language, missing in both,
// negative, or outside every range.
TEST(MessageCatalog, GapsGiveCallersPolishDefault) {
  for (const DefaultCase& c : kDefaultCases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << ", language " << c.language);
    const CMessageTable table(c.language);
    // With no default to expect, the test only checks that the result differs from kDefault, that
    // is, that a real text was found.
    if (c.polishDefault == nullptr) {
      EXPECT_NE(Get(table, c.id), kDefault);
    } else {
      EXPECT_EQ(Get(table, c.id, c.polishDefault), c.polishDefault);
    }
  }
  // The same ids in the other language have texts of their own.
  EXPECT_EQ(Get(CMessageTable(kEnglish), 410), "Open");
  // Ids Polish lacks still resolve in English, and 448, which English lacks, has a Polish text.
  EXPECT_EQ(Get(CMessageTable(kEnglish), 413), "\nThere is no application associated.");
  EXPECT_EQ(Get(CMessageTable(kEnglish), 432), "Valid till");
  EXPECT_NE(Get(CMessageTable(kPolish), 448), kDefault);
}

// The printf conversions of a text, in order ("%%" is none).
std::string Conversions(std::string_view text) {
  std::string out;
  // The loop stops when no '%' remains or a '%' is the last character. Each pass resumes after the
  // conversion letter, so "%%" is consumed whole.
  for (size_t i = text.find('%'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('%', i)) {
    // Skips flags, width, precision and the 'l' length modifier. For "0x%08X" this skips "08" and
    // lands on 'X'; for "%04o" it lands on 'o'.
    size_t end = text.find_first_not_of("0123456789.-+ #l", i + 1);
    if (end == std::string_view::npos) break;
    // For "%%" the first character after '%' is '%' itself, which adds nothing, so "100%% %s"
    // yields "s".
    if (text[end] != '%') out += text[end];
    i = end + 1;
  }
  return out;
}

// A text is filled in with the same arguments whatever the language: both
// must take them in one order, or printf reads past what it was given.
TEST(MessageCatalog, BothLanguagesTakeTheSameArguments) {
  const CMessageTextPl pl;
  const CMessageTextEn en;
  for (int id = 102; id <= 600; ++id) {
    const char* p = pl.GetText(id);
    const char* e = en.GetText(id);
    if (p != nullptr && e != nullptr) EXPECT_EQ(Conversions(p), Conversions(e)) << "id " << id;
  }
}

// The printer-job mode's texts and what it fills them with.
TEST(MessageCatalog, PrinterJobTextsTakeWhatTheModeGives) {
  // The expected conversions per id, e.g. "sd" for 524 (a job name and a number of seconds), "so"
  // for 517 and 518 (a path and an octal mode). Only Polish is checked, and the test above keeps
  // English in step.
  constexpr std::pair<int, const char*> kTexts[] = {
      {510, "s"},  {511, "ss"}, {512, "ss"}, {513, "s"},  {514, "s"}, {515, "ss"}, {516, "ss"}, {517, "so"},
      {518, "so"}, {519, "s"},  {520, "s"},  {521, "s"},  {522, "ss"}, {523, "s"}, {524, "sd"}, {525, "ss"},
      {526, "s"},  {527, "ss"},
  };
  const CMessageTextPl pl;
  for (const auto& [id, conversions] : kTexts) {
    // ASSERT stops at a missing text, because Conversions would be handed a null pointer.
    ASSERT_NE(pl.GetText(id), nullptr) << "id " << id;
    EXPECT_EQ(Conversions(pl.GetText(id)), conversions) << "id " << id;
  }
}

// Get overwrites out rather than appending to it, and the returned reference is out itself.
TEST(MessageCatalog, GetReplacesOutputAndReturnsIt) {
  const CMessageTable table(kPolish);
  std::string out = "previous content";
  std::string& result = table.Get(out, 357, kDefault);
  EXPECT_EQ(&result, &out);
  EXPECT_EQ(out, "Ustawienia");
  // An empty default for a gap leaves out empty, clearing the earlier "Ustawienia".
  table.Get(out, 263, "");
  EXPECT_EQ(out, "");
  table.Get(out, 263, nullptr);  // a missing default gives an empty text, not a crash
  EXPECT_EQ(out, "");
}

// catalogLanguage picks the catalog's texts, libraryLanguage is passed to crypto::SetLanguage, and
// code is the status given to FormatError.
struct FormatCase {
  uint32_t catalogLanguage;
  const char* libraryLanguage;
  uint32_t code;
  const char* expected;
};

// The status text follows the crypto library's language, the catalog's texts
// the catalog's own.
constexpr FormatCase kFormatCases[] = {
    {kPolish, "pl", 32, "Plik jest zablokowany przez inny program.\n \r\n Nie można pokazać informacji. \r\n "},
    {kEnglish, "en", 32, "The file is blocked by other application.\r\n Information cannot be displayed.\n\r\n "},
    {kPolish, "pl", 0x8009200C,
     "Brak właściwego certyfikatu i klucza prywatnego.\r\n Dokument jest zaszyfrowany i nie został "
     "odszyfrowany.\r\n Nie można pokazać informacji. \r\n "},
    {kEnglish, "en", 0x8009200C,
     "The proper certyficate and the private key are missing\r\n The document is encrypted and it has not been "
     "decrypted. Information cannot be displayed.\r\n Information cannot be displayed.\n\r\n "},
    {kPolish, "pl", 0x80091007, "Dokument został zmieniony.\r\n Nie można pokazać informacji. \r\n "},
    {kEnglish, "en", 0x80091007, "Data has been changed.\r\n Information cannot be displayed.\n\r\n "},
    {kPolish, "pl", 0x12345678, "Nieznany błąd.\r\n Nie można pokazać informacji. \r\n "},
    {kEnglish, "en", 0x12345678, "Unknown error.\r\n Information cannot be displayed.\n\r\n "},
    {kEnglish, "pl", 0x800B010C, "Certyfikat został cofnięty.\r\n Information cannot be displayed.\n\r\n "},
    {kPolish, "en", 0x800B010C, "A certificate was explicitly revoked by its issuer.\r\n Nie można pokazać informacji. \r\n "},
};

// Each expected text is a status text, "\r\n ", then the catalog's text 278 in the catalog's
// language, then "\r\n ". Code 32 instead shows catalog text 255 in the catalog's language. The
// last two cases mix languages to show which part follows which setting.
TEST(MessageCatalog, FormatError) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code << ", catalog " << std::dec
                                      << c.catalogLanguage << ", library " << c.libraryLanguage);
    // SetLanguage returns 0 on success; ASSERT stops the loop, because with the wrong library
    // language every later expectation would be misleading.
    ASSERT_EQ(crypto::SetLanguage(c.libraryLanguage), 0u);
    const CMessageTable table(c.catalogLanguage);
    std::string out = "previous content";
    EXPECT_EQ(&table.FormatError(out, c.code), &out);
    EXPECT_EQ(out, c.expected);
  }
  // Restores Polish so that tests running after this one see the library's default language again.
  crypto::SetLanguage("pl");
}

}  // namespace
}  // namespace vel::app
