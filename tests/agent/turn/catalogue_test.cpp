// ctest-label: messages
#include "helper/agent-host/src/turn/catalogue.h"

#include <gtest/gtest.h>

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

// Each row pins one text in one language, so a changed word, accent or placeholder shows up. The
// rows are samples: each key stands here in only some of the five languages.
TEST(Catalogue, HoldsEveryKeyInFiveLanguagesWordForWord) {
    struct Case {
        char const* language;
        char const* key;
        char const* text;
    };
    // The comparison is by bytes, so an accented letter has to be encoded here as it is in the
    // catalogue; an "e" followed by a combining accent would not equal a single "é".
    Case const cases[] = {
        {"en", "assistant.acp.turn_limit", "The agent paused at its per-turn limit. Ask it to continue if you want more."},
        {"es", "assistant.acp.permission_timeout",
         "Nadie respondió a la solicitud de permiso a tiempo, así que se detuvo la ejecución."},
        {"fr", "assistant.acp.signed_out",
         "{tool} n'est pas connecté sur cet ordinateur. Lancez {command} dans votre terminal, puis réessayez."},
        {"de", "assistant.acp.needs_key",
         "{tool} läuft mit einem Gemini-API-Schlüssel. Füge ihn auf der Seite dieses Computers in Palvenor hinzu und "
         "versuche es erneut."},
        {"pt", "assistant.acp.usage_limit", "O {tool} esgotou o seu uso por agora, por isso parou. {said}"},
        {"es", "assistant.acp.usage_limit_grok_plan",
         "¿Acabas de mejorar tu plan de Grok? Grok Build conserva el plan con el que inició sesión: ejecuta grok "
         "logout y luego grok login en tu terminal, y vuelve a intentarlo."},
        {"de", "assistant.acp.adapter_outdated",
         "Dieses Modell braucht Claude Code {need} oder neuer, der Agent auf diesem Computer läuft aber mit {have}. "
         "Aktualisiere dort den Claude-Agent-Adapter oder wähle ein anderes Modell."},
        {"fr", "assistant.acp.permission_q.question", "{agent} attend une autorisation : {title}"},
        {"pt", "assistant.acp.permission_q.reject", "Rejeitar"},
        {"de", "assistant.acp.permission_q.allow_always", "Immer erlauben"},
        {"es", "assistant.acp.permission_q.allow_once", "Permitir una vez"},
        {"pt", "assistant.acp.tools_unreachable",
         "O seu agente não conseguiu acessar as ferramentas deste espaço de trabalho, por isso não iniciou. Tente "
         "novamente daqui a pouco."},
        {"de", "assistant.acp.agent", "Agent"},
        {"es", "assistant.acp.agent", "Agente"},
        {"en", "card_chat.setup_failed", "Could not reach your agent. Check that your computer is online and try again."},
        {"pt", "card_chat.agent_generic", "O seu agente"},
        {"fr", "card_chat.kickoff.mode_degraded",
         "Cet outil de code n'a pas de mode d'autorisation correspondant, l'exécution en utilise donc un plus strict."},
        {"es", "card_chat.kickoff.mode_failed",
         "No se pudo aplicar el modo de permisos de la ejecución, así que sigue con el modo actual de este chat."},
        {"de", "wardhold2.pulse.error", "Palvenor AI konnte das nicht beantworten."},
        {"pt", "wardhold2.pulse.error", "O Palvenor AI não conseguiu responder."},
        {"en", "card_chat.kickoff_model_unavailable", "{tool} does not offer {model} here, so this run uses {used}."},
        {"de", "card_chat.kickoff_model_unavailable_default",
         "{tool} bietet {model} hier nicht an, daher nutzt dieser Lauf sein Standardmodell."},
    };
    // No pairs are given, so placeholders such as {tool} have to come back in their braces. The
    // message names the language and the key, as the texts alone would not tell which row failed.
    for (auto const& c : cases) EXPECT_EQ(translate(c.language, c.key), c.text) << c.language << " " << c.key;
}

// What stands before the first "-" or "_" chooses the language, whatever its case: "pt_PT" and
// "Pt-br" both give "pt". A first part without a catalogue gives English.
TEST(Catalogue, ChoosesTheLanguageByItsFirstPart) {
    struct Case {
        char const* language;
        char const* text;
    };
    // "por" and "p" show that the first part has to match as a whole and not as a prefix, and
    // "-pt" that an empty first part is not skipped.
    Case const cases[] = {
        {"pt", "Rejeitar"}, {"pt-BR", "Rejeitar"}, {"pt_PT", "Rejeitar"}, {"PT", "Rejeitar"}, {"Pt-br", "Rejeitar"},
        {"", "Reject"},     {"it", "Reject"},      {"por", "Reject"},     {"-pt", "Reject"}, {"p", "Reject"},
        {"fr-CA", "Refuser"},
    };
    // The quotes around the language keep the row with the empty one readable in a failure.
    for (auto const& c : cases)
        EXPECT_EQ(translate(c.language, "assistant.acp.permission_q.reject"), c.text) << '"' << c.language << '"';
}

// The pairs are applied one after another to the text so far. With agent = "{title}" and title =
// "x" the text becomes "{title} is waiting for permission: {title}" and then "x is waiting for
// permission: x"; with the pairs swapped, the first {title} would stay.
TEST(Catalogue, FillsPlaceholdersPairByPairInOrder) {
    // A placeholder that no pair names stays in the text, so a forgotten pair is visible to the
    // reader.
    EXPECT_EQ(translate("en", "assistant.acp.signed_out", {{"tool", "Codex"}}),
              "Codex is not signed in on this computer. Run {command} in your terminal, then try again.");
    auto const both = "Claude Code is not signed in on this computer. Run claude auth login in your terminal, then try "
                      "again.";
    // The order of the pairs makes no difference here, because neither value holds the other's
    // placeholder.
    EXPECT_EQ(translate("en", "assistant.acp.signed_out", {{"tool", "Claude Code"}, {"command", "claude auth login"}}),
              both);
    EXPECT_EQ(translate("en", "assistant.acp.signed_out", {{"command", "claude auth login"}, {"tool", "Claude Code"}}),
              both);
    // An empty {said} keeps the space before it; a name given twice takes the first value.
    EXPECT_EQ(translate("en", "assistant.acp.usage_limit", {{"tool", "Grok"}, {"said", ""}}),
              "Grok has used up its usage for now, so it stopped. ");
    // The first pair has already replaced {agent} with "A", so the second finds nothing left to
    // replace.
    EXPECT_EQ(translate("en", "assistant.acp.permission_q.question", {{"agent", "A"}, {"agent", "B"}, {"title", "t"}}),
              "A is waiting for permission: t");
    // A value holding a later pair's name is replaced in turn; every occurrence is replaced.
    EXPECT_EQ(translate("en", "assistant.acp.permission_q.question", {{"agent", "{title}"}, {"title", "x"}}),
              "x is waiting for permission: x");
    // Unknown keys come back as they are, braces untouched by pairs that do not name them.
    EXPECT_EQ(translate("de", "no.such.key", {{"tool", "x"}}), "no.such.key");
}

// The labels have no names, only places: 0 is allow once, 1 allow always and 2 reject. A caller
// matches them to its options by index, so this order has to stay.
TEST(Catalogue, LabelsPermissionOptionsInOrder) {
    auto const labels = permission_option_labels("de");
    EXPECT_EQ(labels[0], "Einmal erlauben");
    EXPECT_EQ(labels[1], "Immer erlauben");
    EXPECT_EQ(labels[2], "Ablehnen");
}

}  // namespace
}  // namespace palvenor::agent
