/*
 * Maps numeric message ids to Polish or English texts and builds error messages from them. One
 * ascending table of rows is checked at compile time and turned into two arrays indexed by id, one
 * per language, where a null slot means that language has no text. The per-language text classes
 * look ids up in these arrays, and CMessageTable picks one of them when it is constructed, from
 * the language id. Get falls back to the caller's Polish default wherever the chosen array has no
 * text, so the pattern of gaps decides which calls show a catalog text and which show their own
 * default. FormatError, ErrorText and StatusText join catalog texts with the crypto library's and
 * the system's texts for a status code; all tables are constexpr, and a CMessageTable holds only
 * its chosen table and its language id.
 */
#include "app/message_catalog.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>

#include "cryptolib/status.h"
#include "platform/win32_error.h"

namespace vel::app {

namespace {

// One message id with its text in each language. A row puts its id into both arrays; a null member
// leaves that language's slot empty, just as an id with no row does.
struct CatalogRow {
  int id;
  const char* pl;  // nullptr: the Polish table has no text for the id
  const char* en;  // nullptr: the English table has no text for the id
};

// Rows that no window of the program shows (usage texts of an old command-line
// form, texts of features this program does not have) are unused. They carry a
// short generic text so that which ids have a text, in each language, stays
// fixed: callers rely on the gaps to get their Polish default.
constexpr const char kUnusedPl[] = "Funkcja niedostępna w tej wersji programu.";
// Because these pointers are non-null they count as present texts. In English, id 203 yields this
// sentence, not the Polish default a caller passes to Get.
constexpr const char kUnusedEn[] = "This function is not available in this version of the program.";

// One row per id, ascending; 104..200, 263, 449..499, 502..509, 528..534, 536..539,
// 548..559 and 567..579 have no row.
constexpr CatalogRow kRows[] = {
    {102, kUnusedPl, kUnusedEn},
    {103, kUnusedPl, kUnusedEn},
    {201,
     "Uwaga! Kontynuacja operacji jest równoznaczna ze złożeniem podpisu elektronicznego z wykorzystaniem certyfikatu zwykłego - nie będącego certyfikatem kwalifikowanym.",
     "Attention! Continuation of the operation is tantamount to the use of the digital signature with the usage of the ordinary certyficate - not being the qualified certyficate."},
    {202,
     "Uwaga! Kontynuacja operacji jest równoznaczna ze złożeniem bezpiecznego podpisu elektronicznego z wykorzystaniem kwalifikowanego certyfikatu, zgodnie z zapisami Ustawy o podpisie elektronicznym z dnia 18 września 2001 r.",
     "Attention! Continuation of the operation is tantamount to the use of the safe digital signature with the usage of the qualified certyficate, in accordance to the act on the digital signature from the day 18 of September 2001 r."},
    {203, kUnusedPl, kUnusedEn},
    {204, kUnusedPl, kUnusedEn},
    {205, kUnusedPl, kUnusedEn},
    {206, kUnusedPl, kUnusedEn},
    {207, kUnusedPl, kUnusedEn},
    {208,
     "Dokument został zaszyfrowany.\nCzy chcesz go odszyfrować?",
     "The document has been encrypted. Do you want to decrypt it?"},
    {209,
     "Plik o nazwie:\n%s\njuż istnieje. Czy chcesz go nadpisać?",
     "The file:\n%s\nalready exist. Do you want to overwrite it?"},
    {210, kUnusedPl, kUnusedEn},
    {211,
     "Dokument został zmieniony.\nCzy chcesz usunąć dotychczasowe podpisy?",
     "The document has been changed.\nDo you want to remove the existing signatures?"},
    {212,
     "Dokument został już wcześniej podpisany wybranym kluczem.\nCzy chcesz podpisać ponownie?",
     "The document has been already signed with the chosen key. Do you want to sign it again?"},
    {213, kUnusedPl, kUnusedEn},
    {214, kUnusedPl, kUnusedEn},
    {215, kUnusedPl, kUnusedEn},
    {216, "komercyjny", "commercial"},
    {217, kUnusedPl, kUnusedEn},
    {218, kUnusedPl, kUnusedEn},
    {219, "Wystawca certyfikatu", "Issuer"},
    {220, kUnusedPl, kUnusedEn},
    {221, "kwalifikowany", "qualified"},
    {222, "Podpis poprawny.", "Correct signature."},
    {223, "Podpis zweryfikowany niekompletnie.", "Signature verified incompletely."},
    {224, kUnusedPl, kUnusedEn},
    {225, "Podpis zweryfikowany negatywnie.", "Signature verified negatively"},
    {226, kUnusedPl, kUnusedEn},
    {227, kUnusedPl, kUnusedEn},
    {228, kUnusedPl, kUnusedEn},
    {229, kUnusedPl, kUnusedEn},
    {230, kUnusedPl, kUnusedEn},
    {231, kUnusedPl, kUnusedEn},
    {232, kUnusedPl, kUnusedEn},
    {233, kUnusedPl, kUnusedEn},
    {234, "Otwarto dokument", "Document is open"},
    {235, kUnusedPl, kUnusedEn},
    {236, kUnusedPl, kUnusedEn},
    {237, kUnusedPl, kUnusedEn},
    {238, kUnusedPl, kUnusedEn},
    {239, "Błąd! Nie można dodać podpisu do pliku!", "Error! Impossible to add the signature to the file!"},
    {240, kUnusedPl, kUnusedEn},
    {241, kUnusedPl, kUnusedEn},
    {242, kUnusedPl, kUnusedEn},
    {243, kUnusedPl, kUnusedEn},
    {244, kUnusedPl, kUnusedEn},
    {245, kUnusedPl, kUnusedEn},
    {246, "Nieudana próba stworzenia archiwum!", "Unsuccessful attempt at creating the archive!"},
    {247, kUnusedPl, kUnusedEn},
    {248, kUnusedPl, kUnusedEn},
    {249, kUnusedPl, kUnusedEn},
    {250, kUnusedPl, kUnusedEn},
    {251,
     "Dokument jest zaszyfrowany i nie został odszyfrowany.",
     "The document is encrypted and it has not been decrypted. Information cannot be displayed."},
    {252,
     "Dokument jest zaszyfrowany i nie został odszyfrowany. Nie można pokazać informacji.",
     "The document is encrypted and it has not been decrypted. Information cannot be displayed."},
    {253, kUnusedPl, kUnusedEn},
    {254, "Brak dostępu do pliku %s !", "Access denied to the file %s !"},
    {255, "Plik jest zablokowany przez inny program.\n ", "The file is blocked by other application."},
    {256,
     "Wystąpił błąd. Nie udało się zapisać pliku:",
     "An error occurred. The file has not been written down: "},
    {257, kUnusedPl, kUnusedEn},
    {258, kUnusedPl, kUnusedEn},
    {259, kUnusedPl, kUnusedEn},
    {260, kUnusedPl, kUnusedEn},
    {261, kUnusedPl, kUnusedEn},
    {262, kUnusedPl, kUnusedEn},
    {264, kUnusedPl, kUnusedEn},
    {265,
     "Brak właściwego certyfikatu i klucza prywatnego.",
     "The proper certyficate and the private key are missing"},
    {266, kUnusedPl, kUnusedEn},
    {267, kUnusedPl, kUnusedEn},
    {268, kUnusedPl, kUnusedEn},
    {269, kUnusedPl, kUnusedEn},
    {270, kUnusedPl, kUnusedEn},
    {271, kUnusedPl, kUnusedEn},
    {272, kUnusedPl, kUnusedEn},
    {273, kUnusedPl, kUnusedEn},
    {274,
     "Wystąpił błąd 0x%08X\n%s\npodczas próby otwarcia dokumentu %s.",
     "An error 0x%08X\n%s\noccurred while attempting to open document %s."},
    {275, kUnusedPl, kUnusedEn},
    {276, kUnusedPl, kUnusedEn},
    {277, kUnusedPl, kUnusedEn},
    {278, "Nie można pokazać informacji. ", "Information cannot be displayed.\n"},
    {279, "Próba podpisu zakończona błędem!", "Attempt ended with the error!"},
    {280, kUnusedPl, kUnusedEn},
    {281, kUnusedPl, kUnusedEn},
    {282, "Nieznany Urząd Znakowania Czasem!", "Unknown timestamp authority!"},
    {283, kUnusedPl, kUnusedEn},
    {284, kUnusedPl, kUnusedEn},
    {285, kUnusedPl, kUnusedEn},
    {286, kUnusedPl, kUnusedEn},
    {287, kUnusedPl, kUnusedEn},
    {288, kUnusedPl, kUnusedEn},
    {289,
     "Podczas przetwarzania wystąpił nieznany błąd.",
     "An unknown error occurred while processing the file"},
    {290, kUnusedPl, kUnusedEn},
    {291, kUnusedPl, kUnusedEn},
    {292, kUnusedPl, kUnusedEn},
    {293, kUnusedPl, kUnusedEn},
    {294, kUnusedPl, kUnusedEn},
    {295, kUnusedPl, kUnusedEn},
    {296,
     "Nie można odczytać pliku ponieważ jest on otwarty w oknie przeglądarki\nlub przy użyciu innego programu.\nAby kontynuować zakończ pracę z plikiem.",
     "The file cannot be read because it is open in the viewer window\nor in another program.\nTo continue, close the file."},
    {297, kUnusedPl, kUnusedEn},
    {298, "Plik został zapisany. Nazwa pliku:", "The file has been written down. File name: "},
    {299, kUnusedPl, kUnusedEn},
    {300, kUnusedPl, kUnusedEn},
    {301, "Pliki %s (%s)", "Files %s (%s)"},
    {302, kUnusedPl, kUnusedEn},
    {303, kUnusedPl, kUnusedEn},
    {304, kUnusedPl, kUnusedEn},
    {305, kUnusedPl, kUnusedEn},
    {306, kUnusedPl, kUnusedEn},
    {307, kUnusedPl, kUnusedEn},
    {308, kUnusedPl, kUnusedEn},
    {309, kUnusedPl, kUnusedEn},
    {310, kUnusedPl, kUnusedEn},
    {311,
     "Znaleziono starą konfigurację programu zawierającą nieaktualny\nadres listy CRL. Aby zmienić nieaktualny adres naciśnij OK,\naby pozostawić obecne wpisy, naciśnij Anuluj.\nUwaga! Jeżeli naciśniesz Anuluj program nie będzie proponował zmiany\nponownie, może też nie być w stanie zweryfikować poprawnie podpisów.",
     "Previous configuration containing the outdated address of the CRL list has been found. In order to change the outdated address press OK, to leave present entries, press cancel. Attention! If you press cancel the application will not ask for changes again."},
    {312, kUnusedPl, kUnusedEn},
    {313, kUnusedPl, kUnusedEn},
    {314, kUnusedPl, kUnusedEn},
    {315, kUnusedPl, kUnusedEn},
    {316, kUnusedPl, kUnusedEn},
    {317, "Dokument został podpisany.", "The document has been signed."},
    {318, kUnusedPl, kUnusedEn},
    {319, kUnusedPl, kUnusedEn},
    {320, kUnusedPl, kUnusedEn},
    {321, kUnusedPl, kUnusedEn},
    {322, kUnusedPl, kUnusedEn},
    {323, kUnusedPl, kUnusedEn},
    {324, "Certyfikat", "Certyficate"},
    {325, "Numer seryjny", "Serial number"},
    {326, kUnusedPl, kUnusedEn},
    {327, "Wszystkie pliki", "All files"},
    {328, "Czy chcesz złożyć podpis?", "Do You want to sign document?"},
    {329, kUnusedPl, kUnusedEn},
    {330, kUnusedPl, kUnusedEn},
    {331, kUnusedPl, kUnusedEn},
    {332, kUnusedPl, kUnusedEn},
    {333, "Trwa przetwarzanie...", "Processing..."},
    {334, kUnusedPl, kUnusedEn},
    {335, kUnusedPl, kUnusedEn},
    {336, kUnusedPl, kUnusedEn},
    {337, kUnusedPl, kUnusedEn},
    {338, kUnusedPl, kUnusedEn},
    {339, kUnusedPl, kUnusedEn},
    {340, kUnusedPl, kUnusedEn},
    {341, kUnusedPl, kUnusedEn},
    {342, kUnusedPl, kUnusedEn},
    {343, kUnusedPl, kUnusedEn},
    {344, kUnusedPl, kUnusedEn},
    {345, kUnusedPl, kUnusedEn},
    {346, kUnusedPl, kUnusedEn},
    {347, kUnusedPl, kUnusedEn},
    {348, kUnusedPl, kUnusedEn},
    {349, "Anuluj", "Cancel"},
    {350, "Próba otwarcie pliku zakończyła się błędem.", "File opening attempt ended with error"},
    {351,
     "Aplikacja Vellorum Sign nie wyświetla samodzielnie treści dokumentu.",
     "Vellorum Sign does not show the document's content itself."},
    {352,
     "Treść zostanie otwarta w programie skojarzonym z typem pliku.",
     "The content is opened in the application associated with its file type."},
    {353,
     "Aby odczytać treść dokumentu, naciśnij przycisk:",
     "To read the document's content, press the button:"},
    {354, "Czy chcesz zakończyć działanie programu?", "Do you want to close the program?"},
    {355, "Dokument", "Document"},
    {356, "Podpisy", "Signatures"},
    {357, "Ustawienia", "Settings"},
    {358,
     "Program nie może otworzyć dokumentu z bieżącej lokalizacji.",
     "Program cannot open the document from the current location"},
    {359,
     "Czy chcesz skopiować dokument w inne miejsce, aby go otworzyć?",
     "Do you want to copy the document in another location to open it?"},
    {360, kUnusedPl, kUnusedEn},
    {361, "Dokument VellorumSign", "VellorumSign document"},
    {362, kUnusedPl, kUnusedEn},
    {363, kUnusedPl, kUnusedEn},
    {364, "Anuluj", "Cancel"},
    {365, kUnusedPl, kUnusedEn},
    {366, kUnusedPl, kUnusedEn},
    {367, kUnusedPl, kUnusedEn},
    {368, kUnusedPl, kUnusedEn},
    {369, "Zaakceptuj pobranie zaświadczenia certyfikacyjnego", "Accept download of the CA certificate "},
    {370, "z internetowego repozytorium", "from internet repsitory"},
    {371,
     "Uwaga! Jeśli naciśniesz przycisk \"Nie\" pytanie nie zostanie zadane ponownie,\nmogą także wystąpić problemy z poprawną weryfikacją podpisów.",
     "Attention!If you press \"NO\" the question will not be asked again,\nalso problems with positive verification might occur."},
    {372, kUnusedPl, kUnusedEn},
    {373,
     "Wystąpił błąd aktualizacji konfiguracji.\nProgram spróbuje dokonać aktualizacji podczas nastepnego uruchomienia.",
     "Update configuration error has occurred.\nProgram will try to make update during the next apllication run"},
    {374, kUnusedPl, kUnusedEn},
    {375, kUnusedPl, kUnusedEn},
    {376, kUnusedPl, kUnusedEn},
    {377,
     "\nOtwarto dokument QERN-DOC.\nAplikacja Vellorum Sign nie wyświetla samodzielnie treści dokumentu.\nAby odczytać treść dokumentu należy nacisnąć przycisk: Prezentacja treści",
     "\nQERN-DOC document is open.\nVellorumSign does not show the document’s content internally. \nTo read the document’s content press the button: Show content"},
    {378, "Prezentacja treści", "Content presentation"},
    {379, "Zapisz dokument", "Save document"},
    {380, "Brak podpisów", "No signtures"},
    {381, "(wykorzystano certyfikat komercyjny)", "(ordinary certyficate was used)"},
    {382, "strona", "Page"},
    {383, "Dopasuj szerokość strony", "Adjust page width "},
    {384, "Drukuj", "Print"},
    {385, "Podpisz", "Sign"},
    {386, kUnusedPl, kUnusedEn},
    {387, "Ustawienia znakowania czasem", "Timestamp configuration "},
    {388, "Adres serwera znacznika czasu", "Timestamp server address"},
    {389, "Identyfikator polityki znacznika czasu", "Timestamp authority identification "},
    {390, "Podpisuj żądanie", "Sign the request"},
    {391, "Ustawienia repozytorium", "Repository configuration"},
    {392, "Adresy list CRL", "Addresses of CLR lists"},
    {393, "Pobierz CRL przy każdej weryfikacji", "Don't cache CRLs"},
    {394, "Ustawienia proxy", "Proxy configuration"},
    {395, "Połączenie poprzez serwer proxy", "Proxy serwer conections"},
    {396, "Autoryzacja użytkowników", "Users authentication"},
    {397, "Adres serwera proxy", "Proxy server address"},
    {398, "Port serwera proxy", "Proxy server port"},
    {399, "Nazwa użytkownika", "User name"},
    {400, "Hasło", "Password"},
    {401, "Ustawienia programu", "Program configuration"},
    {402, "Pytaj o ścieżkę zapisu pliku KDOC", "Ask for  saving path of KDOC file"},
    {403, "Zapisz konfigurację", "Save the configuration"},
    {404, "Anuluj", "Cancel"},
    {405, "Zamknij", "Close"},
    {406, kUnusedPl, kUnusedEn},
    {407, "Skrót dokumentu", "Document hash "},
    {408,
     "Czy oznaczyć podpis czasem? Ta operacja może wymagać powtórnego wprowadzenia PIN.",
     "Do you want to timestamp? Operation may demand another PIN enter."},
    {409,
     "Wystąpił błąd 0x%08X podczas generowania dokumentu.\n(%s).\nAplikacja zostanie zamknięta.",
     "An error has occured 0x%08X during generating file. \n(%s).\nAplication will be closed."},
    {410, nullptr, "Open"},
    {411,
     "Zmiany zostaną uwzględnione dopiero przy następnym uruchomieniu Vellorum Sign.",
     "You might need to restart Vellorum Sign for this changes to take effect."},
    {412, "Wystąpił błąd!\nKod błędu : %d", "Error! Code: %d"},
    {413, nullptr, "\nThere is no application associated."},
    {414,
     "Okno programu Vellorum Sign jest już uruchomione.\nZamknij okno a następnie powtórz operację.",
     "Vellorum Sign is already run.\nClose the application, then repeat action."},
    {415, kUnusedPl, kUnusedEn},
    {416, kUnusedPl, kUnusedEn},
    {417, kUnusedPl, kUnusedEn},
    {418, "Podpis dokumentu", "Signature"},
    {419, "Kontrasygnata", "Countersignature"},
    {420, "Znacznik czasu", "Timestamp"},
    {421,
     "Nieprawidłowa zawartość pliku – brak podpisu lub podpis uszkodzony.",
     "Unable to open file. Selected file does not contain signature or the signature is corrupted."},
    {422,
     "Czy na pewno odznaczyć tę opcję? Znakowanie czasem może przestać działać.",
     "Are You sure? Timestamp may no longer work."},
    {423, "Trwa generowanie pliku KDOC...", "Generating KDOC file..."},
    {424, kUnusedPl, kUnusedEn},
    {425, kUnusedPl, kUnusedEn},
    {426, "Czas ze znacznika: ", "Time from timestamp: "},
    {427, nullptr, kUnusedEn},
    {428, nullptr, kUnusedEn},
    {429, nullptr, kUnusedEn},
    {430, nullptr, kUnusedEn},
    {431, nullptr, kUnusedEn},
    {432, nullptr, "Valid till"},
    {433, nullptr, kUnusedEn},
    {434, nullptr, kUnusedEn},
    {435, nullptr, kUnusedEn},
    {436, nullptr, kUnusedEn},
    {437, nullptr, kUnusedEn},
    {438, nullptr, kUnusedEn},
    {439, "Nie można zapisać treści w miejsce otwartego pliku z podpisem. Wybierz inną nazwę pliku.",
     "The content cannot be saved over the open signed file. Choose another file name."},
    {440, kUnusedPl, kUnusedEn},
    {441, nullptr, kUnusedEn},
    {442, nullptr, kUnusedEn},
    {443, kUnusedPl, kUnusedEn},
    {444, kUnusedPl, kUnusedEn},
    {445, kUnusedPl, nullptr},
    {446, kUnusedPl, nullptr},
    {447, kUnusedPl, nullptr},
    {448, kUnusedPl, nullptr},
    // The program's own texts of this platform, from 500 on, in both languages.
    {500, "Strona jest zbyt złożona, by pokazać ją w całości: jej dalsza część nie została narysowana.",
     "The page is too complex to be shown in full: the rest of it has not been drawn."},
    {501, "Części tekstu tej strony nie można pokazać tak, jak została wydrukowana: nie ma tu jej czcionki.",
     "Some text of this page cannot be shown as it was printed: its font is not available here."},
    // The printer-job mode: what is wrong with the printer's folder, the
    // command that mends it, and what became of a job that made no document.
    {510, "Folder drukarki %s nie istnieje.", "The printer's folder %s does not exist."},
    {511, "Nie można utworzyć folderu drukarki %s: %s", "The printer's folder %s cannot be made: %s"},
    {512, "Nie można otworzyć folderu drukarki %s: %s", "The printer's folder %s cannot be opened: %s"},
    {513, "Folder drukarki %s jest dowiązaniem symbolicznym; program za nim nie podąża.",
     "The printer's folder %s is a symbolic link; the program does not follow it."},
    {514, "Folder drukarki %s nie jest folderem.", "The printer's folder %s is not a folder."},
    {515,
     "Folder drukarki %s należy do innego konta (%s). Może należeć tylko do root lub do Ciebie: jego właściciel "
     "mógłby podmienić foldery w nim i przejąć wydrukowane dokumenty.",
     "The printer's folder %s belongs to another account (%s). It may belong only to root or to you: its owner "
     "could put other folders in place of those in it and take the printed documents."},
    {516, "Folder drukarki %s należy do innego konta (%s); musi być Twój.",
     "The printer's folder %s belongs to another account (%s); it must be yours."},
    {517,
     "Do folderu drukarki %s mogą pisać inni użytkownicy (uprawnienia %04o), a nie ma on bitu sticky: każdy z nich "
     "mógłby podmienić foldery w nim.",
     "Other users may write to the printer's folder %s (mode %04o) and it has no sticky bit: any of them could put "
     "other folders in place of those in it."},
    {518, "Folder drukarki %s jest dostępny dla innych użytkowników (uprawnienia %04o); musi być tylko Twój.",
     "The printer's folder %s is open to other users (mode %04o); it must be yours alone."},
    {519, "\nAdministrator naprawi to poleceniem:\n%s", "\nAn administrator mends it with:\n%s"},
    {520, "\nMożesz to naprawić poleceniem:\n%s", "\nYou can mend it with:\n%s"},
    {521, "Wydrukowane strony pozostają w pliku %s.", "The printed pages stay in the file %s."},
    {522, "Nie można zapisać pliku %s: %s", "The file %s cannot be written: %s"},
    {523, "Wydrukowane zadanie %s nie jest plikiem.", "The printed job %s is not a file."},
    {524, "Drukarka nie zapisała zadania %s w ciągu %d sekund.",
     "The printer has not written the job %s within %d seconds."},
    {525, "Nie można odczytać wydrukowanego zadania %s: %s", "The printed job %s cannot be read: %s"},
    {526, "Folder %s nie istnieje.", "The folder %s does not exist."},
    {527, "Nie można zapisać pliku w folderze %s: %s", "A file cannot be written in the folder %s: %s"},
    // Shown where the page will be while it is drawn.
    {535, "Rysowanie strony…", "Drawing the page…"},
    // Pages checked before they are signed, printed or put into a signed
    // document: which of them cannot be shown in full, and the question.
    {540, "Sprawdzanie stron dokumentu...", "Checking the pages of the document..."},
    {541, "Strona %s nie może zostać pokazana w całości: jest zbyt złożona, by narysować ją do końca.",
     "Page %s cannot be shown in full: it is too complex to be drawn to the end."},
    {542, "Strony %s nie mogą zostać pokazane w całości: są zbyt złożone, by narysować je do końca.",
     "Pages %s cannot be shown in full: they are too complex to be drawn to the end."},
    {543, "Części tekstu strony %s nie można pokazać tak, jak została wydrukowana: nie ma tu jej czcionki.",
     "Some text of page %s cannot be shown as it was printed: its font is not available here."},
    {544, "Części tekstu stron %s nie można pokazać tak, jak zostały wydrukowane: nie ma tu ich czcionek.",
     "Some text of pages %s cannot be shown as it was printed: their fonts are not available here."},
    {545, "Czy mimo to chcesz podpisać dokument?", "Do you want to sign the document all the same?"},
    {546, "Na wydruku będą tak samo niepełne. Czy mimo to chcesz drukować?",
     "They would be printed just as incomplete. Do you want to print all the same?"},
    {547, "Czy mimo to chcesz zastąpić nimi strony podpisanego dokumentu?",
     "Do you want them to replace the pages of the signed document all the same?"},
    // Why an XML document was refused before it could be read.
    {560, "Kodowanie dokumentu XML jest nieznane albo jego bajty nie są w nim tekstem.",
     "The XML document's encoding is not known, or its bytes are not text in it."},
    {561,
     "Element dokumentu XML ma więcej niż 10 000 atrybutów albo jego DTD deklaruje zbyt wiele domyślnych "
     "atrybutów lub używa encji parametrycznych.",
     "An element of the XML document carries more than 10,000 attributes, or its DTD declares too many attribute "
     "defaults or uses parameter entities."},
    {562, "Atrybuty dokumentu XML wymagają więcej pracy, niż dokument może wymagać.",
     "The attributes of the XML document ask more work than a document may ask."},
    {563, "Dokument XML deklaruje ponad 10 000 encji lub odwołuje się do encji ponad 100 000 razy.",
     "The XML document declares more than 10,000 entities or refers to entities more than 100,000 times."},
    {564, "Odwołania do encji w dokumencie XML oznaczają więcej tekstu, niż zawiera sam dokument.",
     "The entity references of the XML document stand for more text than the document itself holds."},
    {565,
     "Deklaracje przestrzeni nazw dokumentu XML wymagałyby przy kanonizacji więcej pracy, niż dokument może "
     "wymagać.",
     "The namespace declarations of the XML document would ask more canonicalisation work than a document may "
     "ask."},
    {566, "Elementy dokumentu XML są zagnieżdżone głębiej niż na 256 poziomów.",
     "The elements of the XML document are nested more than 256 levels deep."},
    {580,
     "Podpis nie został sprawdzony: jego referencje wymagają przetworzenia wielokrotnie więcej danych, niż "
     "zawiera dokument. Program nie obsługuje takich dokumentów.",
     "The signature was not checked: its references ask for many times more data to be processed than the "
     "document holds. Such documents are not supported."},
};

// Id kFirstId maps to slot 0 and kLastId to the last slot. RowsAreWellFormed keeps every row id
// inside this range, so the slot arithmetic in BuildIndex and Lookup stays within the arrays.
constexpr int kFirstId = 102;
// The upper end both for building the arrays and for Lookup's range check; a row above it fails
// the static_assert instead of writing past the arrays.
constexpr int kLastId = 580;
// 580 - 102 + 1 = 479 slots, one for each id in the range whether or not it has a row.
constexpr std::size_t kSlots = kLastId - kFirstId + 1;

// Evaluated by the static_assert below at compile time. A row that breaks the order or the ranges
// therefore stops the build instead of silently overwriting another slot or indexing outside the
// arrays.
constexpr bool RowsAreWellFormed() {
  int previous = kFirstId - 1;
  for (const CatalogRow& row : kRows) {
    // previous starts one below kFirstId, so the first row may be 102 or more. A repeated id
    // equals previous and fails here; otherwise two rows would write the same slot and the later
    // one would win.
    if (row.id <= previous || row.id > kLastId) return false;
    // English has no texts of 445..448: callers get their Polish default there.
    if (row.en != nullptr && row.id > 444 && row.id < 500) return false;
    // From 500 on, both texts are required; a null here would turn that message into the caller's
    // Polish default in one language only.
    if (row.id >= 500 && (row.pl == nullptr || row.en == nullptr)) return false;
    previous = row.id;
  }
  return true;
}
// Guards the invariants BuildIndex and Lookup rely on: strictly ascending ids, all within
// 102..580, and the per-language rules for 445..499 and 500 on.
static_assert(RowsAreWellFormed(), "catalog rows must be ascending and inside the ranges");
// Pins the number of rows, so adding or dropping a row, which changes which ids have a text, also
// needs this number changed.
static_assert(std::size(kRows) == 286, "the catalog has 286 rows");

// Direct selection by id: one slot per id of the Polish range.
template <const char* CatalogRow::*Text>
constexpr std::array<const char*, kSlots> BuildIndex() {
  // The `{}` makes every slot nullptr first; slots that no row writes keep it, and Lookup returns
  // that null for ids without a row.
  std::array<const char*, kSlots> index{};
  // Text selects which member of the row is copied. For example, row 239 lands in slot 239 - 102 =
  // 137, holding its Polish text in kPolish and its English text in kEnglish.
  for (const CatalogRow& row : kRows) index[static_cast<std::size_t>(row.id - kFirstId)] = row.*Text;
  return index;
}

// Both arrays are built at compile time with the same indexing and differ only in which member was
// copied. The slot for 410 is null in kPolish but holds "Open" in kEnglish.
constexpr std::array<const char*, kSlots> kPolish = BuildIndex<&CatalogRow::pl>();
constexpr std::array<const char*, kSlots> kEnglish = BuildIndex<&CatalogRow::en>();

// Ids below 102 or above lastId, such as 101 or 581, give null before any indexing. Inside the
// range, ids without a row, such as 150 or 263, give null from the array itself.
const char* Lookup(const std::array<const char*, kSlots>& index, int lastId, int id) {
  if (id < kFirstId || id > lastId) return nullptr;
  return index[static_cast<std::size_t>(id - kFirstId)];
}

// The status code FormatError matches to put message 255 in front instead of the library's text
// for the code.
constexpr uint32_t kErrorSharingViolation = 32;
// The status code FormatError matches to put messages 265 and 251 in front, one after the other.
constexpr uint32_t kNoDecryptCertificate = 0x8009200C;
// Put after each part of a FormatError result: carriage return, line feed and one space.
constexpr const char kLineBreak[] = "\r\n ";

}  // namespace

// Returns the same text for every id and never null, so Get on this class never reaches the
// caller's Polish default.
const char* CMessageTextBase::GetText(int /*id*/) const { return "Wystąpił błąd lokalizacji"; }

// Null for ids without a Polish text, whether from no row or from a null member such as 410 or
// 427..438. Get then uses the caller's default.
const char* CMessageTextPl::GetText(int id) const { return Lookup(kPolish, kLastId, id); }

// Null for ids without an English text; for 445..448 that gives callers their Polish default even
// in English.
const char* CMessageTextEn::GetText(int id) const { return Lookup(kEnglish, kLastId, id); }

// Only the exact English language id selects the English table. Any other value, including an
// unknown one, gets Polish. languageId_ is kept for ErrorText and StatusText, which pick their
// language by their own comparison.
CMessageTable::CMessageTable(uint32_t languageId)
    : text_(languageId == crypto::kLanguageEnglish ? std::unique_ptr<CMessageTextBase>(std::make_unique<CMessageTextEn>())
                                                   : std::make_unique<CMessageTextPl>()),
      languageId_(languageId) {}

CMessageTable::~CMessageTable() = default;

// Order of preference: the table's text, then polishDefault, then an empty string. out is always
// assigned and returned, so a call can be appended directly. For example, with the English table,
// id 445 is null and the Polish default is returned, while id 212 returns the English row and
// ignores the default.
std::string& CMessageTable::Get(std::string& out, int id, const char* polishDefault) const {
  const char* text = text_->GetText(id);
  if (text == nullptr) text = polishDefault;
  // When both the table text and the default are null, out becomes empty rather than a string
  // built from a null pointer.
  out = text != nullptr ? text : "";
  return out;
}

// The first part is chosen by the code, message 278 always comes last, and each part ends with
// kLineBreak. For example, code 32 gives the text of 255, a break, the text of 278 and a break.
std::string& CMessageTable::FormatError(std::string& out, uint32_t code) const {
  // One scratch string is reused by each Get. Each result is appended to result before the next
  // Get overwrites it.
  std::string text;
  std::string result;
  if (code == kErrorSharingViolation) {
    result += Get(text, 255, "Plik jest zablokowany przez inny program.");
    result += kLineBreak;
  } else if (code == kNoDecryptCertificate) {
    result += Get(text, 265, "Brak właściwego certyfikatu i klucza prywatnego.");
    result += kLineBreak;
    result += Get(text, 251, "Dokument jest zaszyfrowany i nie został odszyfrowany.");
    result += kLineBreak;
  } else {
    // Any other code gets the library's own text; a null or empty text falls back to message 289,
    // so the first part is never blank.
    const char* status = crypto::GetErrorText(code);
    if (status == nullptr || *status == '\0') {
      result += Get(text, 289, "Podczas przetwarzania wystąpił nieznany błąd.");
    } else {
      result += status;
    }
    result += kLineBreak;
  }
  result += Get(text, 278, "Nie można pokazać informacji.");
  result += kLineBreak;
  // out is assigned only here, once the whole message is composed.
  out = std::move(result);
  return out;
}

// The system's text for the code comes first; the library's text in the chosen language is used
// only when the system has none. English is chosen by comparing with 1033, apart from the table
// picked in the constructor.
std::string CMessageTable::ErrorText(uint32_t code) const {
  const bool english = languageId_ == 1033;
  if (const char* text = platform::SystemErrorText(code, english)) return text;
  return english ? crypto::GetErrorTextEn(code) : crypto::GetErrorTextPl(code);
}

// The reverse preference of ErrorText: a code the library knows always gets the library's text,
// and the system is asked only for codes the library lacks. SignFailureText appends this result,
// followed by the code in hex, after message 279.
std::string CMessageTable::StatusText(uint32_t code) const {
  const bool english = languageId_ == 1033;
  // The system is asked only when the library has no text; if the system has none either, the
  // library's getter below is still called.
  if (!crypto::HasErrorText(code))
    if (const char* text = platform::SystemErrorText(code, english)) return text;
  return english ? crypto::GetErrorTextEn(code) : crypto::GetErrorTextPl(code);
}

}  // namespace vel::app
