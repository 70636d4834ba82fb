// The word table of safety words and passphrase suggestions. Both sides of a
// pairing must use the same table in the same order: entry i is chosen by a
// byte of value i. Never reorder or edit it; devices with different tables
// can't confirm a pairing with each other.
#include "pairing/pairing.h"

namespace tavik::pairing {

namespace {
// Each full row holds ten words, so the index is ten times the row plus the column, both from 0:
// byte 27 is row 2, column 7, "Bruecke"; byte 0 is "Apfel" and byte 255 "Zwiebel". The order is
// only roughly alphabetical ("Duft" stands before "Dose"), so a binary search would miss words.
// The compiler rejects a 257th entry but would silently fill a missing one with an empty view, so
// a lost word goes unnoticed here. Umlauts are written out, as in "Loewe", which keeps the words
// plain ASCII, and no word contains the "-" that joins a passphrase.
constexpr std::array<std::string_view, 256> kWords = {
    "Apfel",  "Adler",  "Affe",   "Ampel",   "Anker",  "Arm",     "Ast",    "Auge",    "Auto",    "Axt",
    "Bach",   "Bahn",   "Ball",   "Bank",    "Bart",   "Bauer",   "Baum",   "Berg",    "Bett",    "Biene",
    "Bild",   "Birne",  "Blatt",  "Blume",   "Boot",   "Brief",   "Brot",   "Bruecke", "Buch",    "Burg",
    "Busch",  "Butter", "Dach",   "Dampf",   "Daumen", "Deich",   "Dorf",   "Drache",  "Duft",    "Dose",
    "Draht",  "Eiche",  "Eimer",  "Eis",     "Ente",   "Erde",    "Esel",   "Eule",    "Ecke",    "Engel",
    "Fahne",  "Falke",  "Farbe",  "Feder",   "Feld",   "Fenster", "Feuer",  "Fisch",   "Flagge",  "Floh",
    "Flur",   "Fluss",  "Frosch", "Fuchs",   "Gabel",  "Garten",  "Gans",   "Geige",   "Geld",    "Gras",
    "Glas",   "Glocke", "Gold",   "Gurke",   "Hafen",  "Hahn",    "Hals",   "Hammer",  "Hand",    "Harfe",
    "Hase",   "Haus",   "Helm",   "Hemd",    "Herz",   "Himmel",  "Hirsch", "Hose",    "Huhn",    "Hund",
    "Hut",    "Honig",  "Horn",   "Hof",     "Insel",  "Igel",    "Jacke",  "Jahr",    "Kabel",   "Kamel",
    "Kanal",  "Kanne",  "Karte",  "Katze",   "Kerze",  "Kessel",  "Kette",  "Kiefer",  "Kind",    "Kirsche",
    "Kissen", "Kiste",  "Klee",   "Knopf",   "Koch",   "Koffer",  "Korb",   "Kran",    "Krebs",   "Kreis",
    "Krone",  "Kuchen", "Kugel",  "Kuh",     "Kunst",  "Lampe",   "Land",   "Laub",    "Leiter",  "Licht",
    "Loewe",  "Luft",   "Lupe",   "Mantel",  "Markt",  "Maske",   "Mauer",  "Maus",    "Meer",    "Messer",
    "Milch",  "Minze",  "Moewe",  "Mond",    "Motor",  "Muehle",  "Muetze", "Nadel",   "Nagel",   "Nase",
    "Nebel",  "Nest",   "Netz",   "Nuss",    "Ofen",   "Ohr",     "Orgel",  "Otter",   "Paket",   "Palme",
    "Papier", "Pferd",  "Pfeil",  "Pflug",   "Pilz",   "Pinsel",  "Platz",  "Pumpe",   "Puppe",   "Perle",
    "Quelle", "Quark",  "Rabe",   "Rad",     "Rakete", "Regen",   "Reis",   "Ring",    "Rose",    "Ruebe",
    "Ruder",  "Saal",   "Sack",   "Saft",    "Salz",   "Sand",    "Sattel", "Schaf",   "Schiff",  "Schloss",
    "Schnee", "Schuh",  "Schule", "Seil",    "Silber", "Socke",   "Sofa",   "Sonne",   "Spiegel", "Stern",
    "Stein",  "Stift",  "Stuhl",  "Sturm",   "Suppe",  "Schwan",  "Specht", "Spinne",  "Tafel",   "Tanne",
    "Tasche", "Tasse",  "Taube",  "Teich",   "Teller", "Tiger",   "Tisch",  "Topf",    "Tor",     "Traube",
    "Treppe", "Tuer",   "Turm",   "Tulpe",   "Uhr",    "Ufer",    "Vase",   "Vogel",   "Vulkan",  "Waage",
    "Wagen",  "Wald",   "Wand",   "Wasser",  "Weg",    "Wein",    "Welle",  "Wiese",   "Wind",    "Wolke",
    "Wolle",  "Wurm",   "Wurst",  "Wuerfel", "Wueste", "Zahn",    "Zange",  "Zaun",    "Zebra",   "Zelt",
    "Ziege",  "Zimmer", "Zucker", "Zug",     "Zwerg",  "Zwiebel"};
}  // namespace

// The reference and the views in it stay valid for the whole program, and the table is a
// compile-time constant, so it can be used during static initialization too. Index it with an
// unsigned byte: each value from 0 to 255 has an entry, while operator[] does not check a larger
// or negative index. Words come back with their capital letter, so lower-casing is up to the
// caller.
const std::array<std::string_view, 256>& WordTable() { return kWords; }

}  // namespace tavik::pairing
