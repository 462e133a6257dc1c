/*
 * Answers the program's windows need, computed without widgets: the document kind a path opens as,
 * titles, labels and notices built from the catalog (English for the English catalog, Polish
 * otherwise), which controls are enabled, how large a page is drawn and where it sits on screen
 * and on paper, the settings form read from and written to the user key, and the file names
 * proposed for copies and saved content. No state is kept between calls; the registry helpers
 * below are the only ones that touch the current-user hive, and they read under kUserKey.
 */
#include "app/window_models.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <iterator>

#include "app/content_opener.h"
#include "app/registry_names.h"
#include "app/registry_settings.h"

namespace vel::app {

namespace {

// True when `tail` is the last part of `s`; an empty tail always matches.
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string UserPath(std::string_view name) { return std::string(kUserKey) + "\\" + std::string(name); }

// Reads a string value under the user key, giving `fallback` when the value is missing.
std::string ReadString(std::string_view name, std::string_view fallback) {
  return CRegString(UserPath(name), fallback, true, RegHive::kCurrentUser).Get();
}

// Any nonzero DWORD counts as set.
bool ReadFlag(std::string_view name, uint32_t fallback) {
  return CRegDword(UserPath(name), fallback, true, RegHive::kCurrentUser).Get() != 0;
}

}  // namespace

// The path is lowered first, so "Report.KDOC" and "x.PEM" match; only the last suffix counts, so
// "a.kdoc.xml" is XML.
DocumentKind KindForPath(std::string_view path) {
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (EndsWith(lower, ".vestpro") || EndsWith(lower, ".pem")) return kKindPackage;
  if (EndsWith(lower, ".kmap")) return kKindMap;
  if (EndsWith(lower, ".kdoc")) return kKindKdoc;
  if (EndsWith(lower, ".p7") || EndsWith(lower, ".sig")) return kKindPkcs7;
  if (EndsWith(lower, ".xml")) return kKindXml;
  return kKindNone;
}

// kStatusNone and any value that is not a verdict share the default control.
const char* StatusControl(int status) {
  switch (status) {
    case kStatusCorrect: return "1040";
    case kStatusIncomplete: return "1038";
    case kStatusNegative: return "1039";
    default: return "1037";
  }
}

// Each text comes from the catalog by its id; kStatusNone and any other unknown status get the
// no-signatures text.
std::string StatusText(const CMessageTable& catalog, int status) {
  std::string text;
  switch (status) {
    case kStatusCorrect: return catalog.Get(text, 222, "Podpis poprawny");
    case kStatusIncomplete: return catalog.Get(text, 223, "Podpis zweryfikowany niekompletnie");
    case kStatusNegative: return catalog.Get(text, 225, "Podpis zweryfikowany negatywnie");
    default: return catalog.Get(text, 380, "Brak podpisów");
  }
}

std::string WindowTitle(const CMessageTable& catalog, const std::string& path) {
  // The catalog has no text for the empty window's title: it follows the
  // catalog's language here, as the window's other texts do.
  const char* none = catalog.GetLanguageId() == kLangIdEnglish ? "no document" : "brak dokumentu";
  return "Vellorum Sign 3.0.0.25 [" + (path.empty() ? std::string(none) : path) + "]";
}

// Built from literals rather than the catalog; `closing` appends the sentence saying the program
// will close.
std::string OpenFailedText(const CMessageTable& catalog, bool closing) {
  const bool english = catalog.GetLanguageId() == kLangIdEnglish;
  std::string text = english ? "The attempt to open the file failed." : "Próba otwarcie pliku zakończyła się niepowodzeniem.";
  if (closing) text += english ? " The application will be closed." : " Aplikacja zostanie zamknięta.";
  return text;
}

std::string EmptyWindowHint(const CMessageTable& catalog) {
  std::string open;
  catalog.Get(open, 410, "Otwórz");
  // The button's name is taken from the catalog's own label, so the hint names the button exactly
  // as it is shown.
  return catalog.GetLanguageId() == kLangIdEnglish ? "\nNo document is open.\nTo open a document press the button: " + open
                                                   : "\nNie otwarto dokumentu.\nAby otworzyć dokument, naciśnij przycisk: " + open;
}

std::string PresentationCopyText(const CMessageTable& catalog) {
  return catalog.GetLanguageId() == kLangIdEnglish
             ? "This document is a temporary copy of the content of a signed file and is deleted after the program "
               "is closed.\nChoose where to keep the signed document."
             : "Ten dokument jest tymczasową kopią treści podpisanego pliku i zostanie usunięty po zamknięciu "
               "programu.\nWskaż, gdzie zachować podpisany dokument.";
}

// Only the file name of the copy is kept; its folder is replaced by `documents`.
std::string ProposedKeptPath(const std::string& copy_path, const std::string& documents) {
  std::string name = std::filesystem::path(copy_path).filename().string();
  // std::size counts the array's terminating null, hence the -1; a name that is only the prefix
  // keeps it rather than becoming empty.
  if (name.starts_with(kContentPrefix) && name.size() > std::size(kContentPrefix) - 1)
    name.erase(0, std::size(kContentPrefix) - 1);
  return (std::filesystem::path(documents) / name).string();
}

std::string PageLabel(const CMessageTable& catalog, int page, int count) {
  std::string word;
  catalog.Get(word, 382, "strona");
  return word + " " + std::to_string(page) + "/" + std::to_string(count);
}

// Empty when neither flag is set; with both, the two lines are joined by a single newline.
std::string PageNotice(const CMessageTable& catalog, bool cut_short, bool text_not_shown) {
  std::string out, line;
  if (cut_short) out += catalog.Get(line, 500, "");
  if (text_not_shown) out += (out.empty() ? "" : "\n") + catalog.Get(line, 501, "");
  return out;
}

// Busy turns Open off as well, leaving every control off. Pages count from 1, so Previous is
// enabled from page 2 and Next before the last page. Zoom steps are disabled while fitting, and at
// the ends of 0..kZoomSteps-1: at step 9 only zoom out remains.
ViewerControls ControlsFor(int kind, int page, int page_count, int zoom_step, bool fit, bool busy) {
  ViewerControls c;
  if (busy) {
    c.open = false;
    return c;
  }
  if (kind == kKindKdoc) {
    c.picture = page_count > 0;
    c.prev = page >= 2;
    c.next = page < page_count;
    c.fit = page_count > 0;
    c.zoom_in = c.fit && !fit && zoom_step < kZoomSteps - 1;
    c.zoom_out = c.fit && !fit && zoom_step >= 1;
    c.print = c.sign = page_count > 0;
  } else if (kind != kKindNone) {
    c.content = true;
  } else {
    c.hint = true;
  }
  return c;
}

std::optional<DrawSize> PageDrawSize(bool emf, double frame_width, double frame_height, int view_width, bool fit,
                                     float zoom) {
  // A negative frame (a flipped EMF) counts by its size.
  frame_width = std::fabs(frame_width);
  frame_height = std::fabs(frame_height);
  // Written as a negation so that NaN is rejected along with sizes below 1.
  if (!(frame_width >= 1) || !(frame_height >= 1)) return std::nullopt;
  DrawSize d;
  double w = 0, h = 0;
  // Fit: the page takes the view's width and the zoom is what that implies; a 21000 x 29700 frame
  // in a 700-wide view gives zoom 30 and 700 x 990.
  if (fit) {
    if (view_width <= 0) return std::nullopt;
    d.zoom = static_cast<float>(frame_width / view_width);
    w = view_width;
    h = frame_height / d.zoom;
  } else if (emf) {
    // EMF at a zoom: frame times zoom times 0.01, so 21000 at zoom 4 draws 840 wide.
    if (!(zoom > 0)) return std::nullopt;
    d.zoom = zoom;
    w = frame_width * zoom * 0.01;
    h = frame_height * zoom * 0.01;
  } else {
    // A BMP is drawn at its own pixel size; the zoom only records a fixed value.
    d.zoom = 3.7799926f;
    w = frame_width;
    h = frame_height;
  }
  if (!(w >= 1) || !(h >= 1) || w > kMaxDrawSide || h > kMaxDrawSide) return std::nullopt;
  // The casts truncate; the range check above keeps them within int.
  d.width = static_cast<int>(w);
  d.height = static_cast<int>(h);
  return d;
}

// A view of 800 x 600 and a page of 600 x 900 give x = 100, y = 0 and a vertical bar of range
// 0..300.
PagePlacement PlacePage(int drawn_width, int drawn_height, int view_width, int view_height) {
  PagePlacement p;
  p.horizontal_bar = drawn_width > view_width;
  p.vertical_bar = drawn_height > view_height;
  if (p.horizontal_bar) p.horizontal_max = drawn_width - view_width;
  else p.x = (view_width - drawn_width) / 2;
  if (p.vertical_bar) p.vertical_max = drawn_height - view_height;
  else p.y = (view_height - drawn_height) / 2;
  return p;
}

std::string PrintFailedText(const CMessageTable& catalog, const std::string& printer, const std::string& file) {
  const bool en = catalog.GetLanguageId() == kLangIdEnglish;
  // A chosen file takes precedence over the printer name.
  if (!file.empty())
    return (en ? "The document could not be printed to the file:\n" : "Nie udało się wydrukować dokumentu do pliku:\n") +
           file;
  if (!printer.empty())
    return en ? "The document could not be printed on the printer \"" + printer + "\"."
              : "Nie udało się wydrukować dokumentu na drukarce „" + printer + "”.";
  return en ? "The document could not be printed: no printer is available. Choose printing to a file (PDF)."
            : "Nie udało się wydrukować dokumentu: brak dostępnej drukarki. Wybierz drukowanie do pliku (PDF).";
}

// Paper 600 x 800 with a 1000 x 500 page: orientations differ, so the page is turned; r = 0.5 is
// below 0.75, giving width 800 and height 400, which after turning takes 400 x 800 on the paper.
std::optional<PrintPlacement> FitForPrint(double area_width, double area_height, double page_width,
                                          double page_height) {
  const double W = std::fabs(area_width), H = std::fabs(area_height);
  page_width = std::fabs(page_width);
  page_height = std::fabs(page_height);
  if (!(W > 0) || !(H > 0) || !(page_width > 0) || !(page_height > 0)) return std::nullopt;
  const double paper = W / H, picture = page_width / page_height;
  PrintPlacement p;
  // A square page or a square area never turns the picture.
  if ((paper > 1) != (picture > 1) && paper != 1 && picture != 1) {
    // Turned, the picture's width runs down the paper: it may be as long as H.
    p.rotate = true;
    const double r = 1 / picture;
    if (r < paper) {
      p.width = H;
      p.height = H * r;
    } else {
      p.height = W;
      p.width = W / r;
    }
  } else if (picture > paper) {
    p.width = W;
    p.height = W / picture;
  } else {
    p.width = H * picture;
    p.height = H;
  }
  return p;
}

// Each missing value takes the same default the signing flow and proxy reader use; the credentials
// stay empty unless proxy and authentication are both on.
SettingsForm LoadSettingsForm() {
  SettingsForm f;
  f.tsa_host = ReadString(kValueTsaHost, kRegDefaultTsaHost);
  f.tsa_oid = ReadString(kValueTsaOid, kSettingsDefaultTsaOid);
  f.crl_urls = ReadString(kValueCrlUrls, kRegDefaultCrlUrls);
  f.proxy_name = ReadString(kValueProxyName, kRegDefaultProxyName);
  f.proxy_port = ReadString(kValueProxyPort, kSettingsDefaultProxyPort);
  f.tsa_sign_request = ReadFlag(kValueTsaSignReq, kRegDefaultTsaSignReq);
  f.crl_get_always = ReadFlag(kValueCrlGetAlways, kRegDefaultCrlGetAlways);
  f.proxy_enabled = ReadFlag(kValueProxyEnabled, kRegDefaultProxyEnabled);
  f.proxy_auth = ReadFlag(kValueProxyAuthEnabled, kRegDefaultProxyAuthEnabled);
  f.kdoc_ask_save = ReadFlag(kValueKdocAskSave, 0);
  if (f.proxy_enabled && f.proxy_auth) {
    const std::string sub = std::string(kUserKey) + "\\" + kSubkeyNetwork + "\\";
    RevealProtectedSetting(RegHive::kCurrentUser, sub + kValueProxyUsr, f.proxy_user);
    RevealProtectedSetting(RegHive::kCurrentUser, sub + kValueProxyPwd, f.proxy_password);
  }
  return f;
}

// Every write is attempted even after one fails; `keep` records only the first nonzero result.
uint32_t SaveSettingsForm(const SettingsForm& f) {
  uint32_t first = 0;
  const auto keep = [&first](uint32_t r) {
    if (first == 0) first = r;
  };
  const RegHive hive = RegHive::kCurrentUser;
  keep(WriteRegString(hive, kUserKey, kValueTsaHost, f.tsa_host));
  keep(WriteRegString(hive, kUserKey, kValueTsaOid, f.tsa_oid));
  keep(WriteRegDword(hive, kUserKey, kValueTsaSignReq, f.tsa_sign_request));
  // The edit's LF lines are stored as CR LF.
  keep(WriteRegString(hive, kUserKey, kValueCrlUrls, ToCrLf(f.crl_urls)));
  keep(WriteRegDword(hive, kUserKey, kValueCrlGetAlways, f.crl_get_always));
  keep(WriteRegDword(hive, kUserKey, kValueProxyEnabled, f.proxy_enabled));
  keep(WriteRegDword(hive, kUserKey, kValueProxyAuthEnabled, f.proxy_auth));
  keep(WriteRegString(hive, kUserKey, kValueProxyName, f.proxy_name));
  keep(WriteRegString(hive, kUserKey, kValueProxyPort, f.proxy_port));
  keep(WriteRegDword(hive, kUserKey, kValueKdocAskSave, f.kdoc_ask_save));
  const bool credentials = f.proxy_enabled && f.proxy_auth;
  const std::string sub = std::string(kUserKey) + "\\" + kSubkeyNetwork;
  // When proxy or authentication is off, empty credentials are written, which replaces any stored
  // before.
  keep(StoreProtectedSetting(hive, sub, kValueProxyUsr, credentials ? f.proxy_user : ""));
  keep(StoreProtectedSetting(hive, sub, kValueProxyPwd, credentials ? f.proxy_password : ""));
  return first;
}

ProxyControls ProxyControlsFor(bool proxy_enabled, bool auth_enabled) {
  ProxyControls c;
  // With the proxy off every box is off, whatever the authentication flag.
  if (!proxy_enabled) return c;
  c.host = c.port = c.auth = true;
  c.user = c.password = auth_enabled;
  return c;
}

std::string ProposedCopyName(const std::string& path, const std::function<bool(const std::string&)>& exists) {
  const size_t slash = path.find_last_of("/\\");
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  // The first dot of the name itself, so dots in folder names are skipped: "d\\a.b.kdoc" proposes
  // "d\\a1.b.kdoc", then "d\\a2.b.kdoc"; a name without a dot gets the number at its end.
  size_t dot = path.find('.', name);
  if (dot == std::string::npos) dot = path.size();
  for (unsigned n = 1;; ++n) {
    std::string candidate = path.substr(0, dot) + std::to_string(n) + path.substr(dot);
    // At the largest unsigned value the candidate is returned even if it exists, which ends the
    // loop.
    if (!exists(candidate) || n == 0xFFFFFFFFu) return candidate;
  }
}

std::string ProposedContentPath(const std::string& path, int kind) {
  const size_t slash = path.find_last_of("/\\");
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  // A dot that starts the name begins no extension.
  const auto extension = [&](const std::string& p) {
    // A dot at or before the name's first character (a leading dot, or one in a folder name) is no
    // extension.
    const size_t dot = p.rfind('.');
    return dot != std::string::npos && dot > name ? dot : std::string::npos;
  };
  std::string out = path;
  if (const size_t dot = extension(out); dot != std::string::npos) out.resize(dot);
  // For "report.pdf_1.xml": ".xml" is dropped, leaving "report.pdf_1"; the inner extension
  // ".pdf_1" is then cut at its '_', giving "report.pdf". Underscores before that inner dot stay.
  if (const size_t inner = extension(out); kind == kKindXml && inner != std::string::npos) {
    const size_t underscore = out.find('_', inner);
    if (underscore != std::string::npos) out.resize(underscore);
  }
  return out;
}

// Every CR is dropped and one is put before each LF, so "a\r\nb\nc" becomes "a\r\nb\r\nc" without
// doubling, and a lone CR disappears.
std::string ToCrLf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

// Removes every CR, lone ones included.
std::string ToLf(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace vel::app
