/*
 * Turns a message key and a language tag into the text shown to a person, from a table compiled
 * into the program. The tag is reduced to a column number, the key is searched for in the table,
 * and the text in that column has its "{name}" markers replaced by the caller's pairs. Nothing
 * here fails: an unknown language gives English and an unknown key gives the key itself. The table
 * is constant and there is no other shared state, so calls need no lock and no order.
 */
#include "helper/agent-host/src/turn/catalogue.h"

#include <algorithm>

namespace palvenor::agent {
namespace {

// One message in its five languages. The position in `texts` is the only link to a language, so a
// new text must keep the order of `kLanguages`. Both members are views, which is fine for the
// string literals of the table but would dangle on a temporary string. Markers such as "{tool}"
// must be spelled the same in each language, because they are matched by exact text.
struct Entry {
    std::string_view key;
    std::array<std::string_view, 5> texts;  // en, es, fr, de, pt
};

// The index of a code here is the column in `Entry::texts`: "de" is at 3, so German is the fourth
// text. Adding a language means extending this list, the array size in `Entry` and the table rows
// together. English has to stay first, since index 0 is also the fallback.
constexpr std::array<std::string_view, 5> kLanguages{"en", "es", "fr", "de", "pt"};

// clang-format off
constexpr Entry kCatalogue[] = {
    {"assistant.acp.turn_limit",
     {"The agent paused at its per-turn limit. Ask it to continue if you want more.",
      "El agente se detuvo en su límite por turno. Pídele que continúe si quieres más.",
      "L'agent s'est arrêté à sa limite par tour. Demandez-lui de continuer pour en voir plus.",
      "Der Agent hat sein Limit pro Runde erreicht. Bitte ihn weiterzumachen, wenn du mehr willst.",
      "O agente parou no seu limite por ronda. Peça-lhe para continuar se quiser mais."}},
    {"assistant.acp.permission_timeout",
     {"Nobody answered the permission request in time, so the run was stopped.",
      "Nadie respondió a la solicitud de permiso a tiempo, así que se detuvo la ejecución.",
      "Personne n'a répondu à la demande d'autorisation à temps, l'exécution a donc été arrêtée.",
      "Niemand hat rechtzeitig auf die Berechtigungsanfrage geantwortet, daher wurde der Lauf gestoppt.",
      "Ninguém respondeu ao pedido de permissão a tempo, então a execução foi interrompida."}},
    {"assistant.acp.signed_out",
     {"{tool} is not signed in on this computer. Run {command} in your terminal, then try again.",
      "{tool} no tiene sesión iniciada en este ordenador. Ejecuta {command} en tu terminal y vuelve a intentarlo.",
      "{tool} n'est pas connecté sur cet ordinateur. Lancez {command} dans votre terminal, puis réessayez.",
      "{tool} ist auf diesem Computer nicht angemeldet. Führe {command} im Terminal aus und versuche es erneut.",
      "O {tool} não tem sessão iniciada neste computador. Execute {command} no seu terminal e tente novamente."}},
    {"assistant.acp.needs_key",
     {"{tool} runs on a Gemini API key. Add it on this computer's page in Palvenor, then try again.",
      "{tool} funciona con una clave de API de Gemini. Añádela en la página de este ordenador en Palvenor y vuelve a intentarlo.",
      "{tool} fonctionne avec une clé API Gemini. Ajoutez-la sur la page de cet ordinateur dans Palvenor, puis réessayez.",
      "{tool} läuft mit einem Gemini-API-Schlüssel. Füge ihn auf der Seite dieses Computers in Palvenor hinzu und versuche es erneut.",
      "O {tool} funciona com uma chave de API do Gemini. Adicione-a na página deste computador no Palvenor e tente novamente."}},
    {"assistant.acp.usage_limit",
     {"{tool} has used up its usage for now, so it stopped. {said}",
      "{tool} ha agotado su uso por ahora, así que se ha detenido. {said}",
      "{tool} a épuisé son quota pour le moment, il s'est donc arrêté. {said}",
      "{tool} hat sein Nutzungslimit vorerst aufgebraucht und hat angehalten. {said}",
      "O {tool} esgotou o seu uso por agora, por isso parou. {said}"}},
    {"assistant.acp.usage_limit_grok_plan",
     {"Just upgraded your Grok plan? Grok Build keeps the plan it signed in with: run grok logout, then grok login, in your terminal, then try again.",
      "¿Acabas de mejorar tu plan de Grok? Grok Build conserva el plan con el que inició sesión: ejecuta grok logout y luego grok login en tu terminal, y vuelve a intentarlo.",
      "Vous venez de passer à un forfait Grok supérieur ? Grok Build garde le forfait de sa connexion : lancez grok logout, puis grok login, dans votre terminal, puis réessayez.",
      "Gerade deinen Grok-Tarif erweitert? Grok Build behält den Tarif seiner Anmeldung: Führe grok logout und dann grok login in deinem Terminal aus und versuche es erneut.",
      "Acabou de melhorar o seu plano do Grok? O Grok Build mantém o plano com que iniciou sessão: execute grok logout e depois grok login no seu terminal e tente de novo."}},
    {"assistant.acp.adapter_outdated",
     {"This model needs Claude Code {need} or newer, but the agent on this computer runs {have}. Update the Claude agent adapter there, or pick another model.",
      "Este modelo necesita Claude Code {need} o superior, pero el agente de este equipo usa {have}. Actualiza allí el adaptador del agente de Claude o elige otro modelo.",
      "Ce modèle requiert Claude Code {need} ou plus récent, mais l'agent de cet ordinateur utilise {have}. Mettez à jour l'adaptateur de l'agent Claude sur cet ordinateur ou choisissez un autre modèle.",
      "Dieses Modell braucht Claude Code {need} oder neuer, der Agent auf diesem Computer läuft aber mit {have}. Aktualisiere dort den Claude-Agent-Adapter oder wähle ein anderes Modell.",
      "Este modelo precisa do Claude Code {need} ou mais recente, mas o agente neste computador usa {have}. Atualize aí o adaptador do agente Claude ou escolha outro modelo."}},
    {"assistant.acp.permission_q.question",
     {"{agent} is waiting for permission: {title}",
      "{agent} está esperando permiso: {title}",
      "{agent} attend une autorisation : {title}",
      "{agent} wartet auf eine Freigabe: {title}",
      "{agent} está aguardando permissão: {title}"}},
    {"assistant.acp.permission_q.allow_once",
     {"Allow once",
      "Permitir una vez",
      "Autoriser une fois",
      "Einmal erlauben",
      "Permitir uma vez"}},
    {"assistant.acp.permission_q.allow_always",
     {"Always allow",
      "Permitir siempre",
      "Toujours autoriser",
      "Immer erlauben",
      "Permitir sempre"}},
    {"assistant.acp.permission_q.reject",
     {"Reject",
      "Rechazar",
      "Refuser",
      "Ablehnen",
      "Rejeitar"}},
    {"assistant.acp.tools_unreachable",
     {"Your agent could not reach this workspace's tools just now, so it did not start. Try again in a moment.",
      "Tu agente no pudo acceder a las herramientas de este espacio de trabajo, así que no se inició. Inténtalo de nuevo en un momento.",
      "Votre agent n'a pas pu joindre les outils de cet espace de travail, il n'a donc pas démarré. Réessayez dans un instant.",
      "Dein Agent konnte die Tools dieses Arbeitsbereichs gerade nicht erreichen und ist daher nicht gestartet. Versuch es gleich noch einmal.",
      "O seu agente não conseguiu acessar as ferramentas deste espaço de trabalho, por isso não iniciou. Tente novamente daqui a pouco."}},
    {"assistant.acp.agent",
     {"Agent",
      "Agente",
      "Agent",
      "Agent",
      "Agente"}},
    {"card_chat.setup_failed",
     {"Could not reach your agent. Check that your computer is online and try again.",
      "No se pudo contactar con tu agente. Comprueba que tu ordenador esté en línea e inténtalo de nuevo.",
      "Impossible de joindre votre agent. Vérifiez que votre ordinateur est en ligne et réessayez.",
      "Dein Agent war nicht erreichbar. Prüfe, ob dein Computer online ist, und versuch es erneut.",
      "Não foi possível contactar o seu agente. Verifique se o seu computador está online e tente novamente."}},
    {"card_chat.agent_generic",
     {"Your agent",
      "Tu agente",
      "Votre agent",
      "Dein Agent",
      "O seu agente"}},
    {"card_chat.kickoff.mode_degraded",
     {"This coding tool has no matching permission mode, so the run uses a stricter one.",
      "Esta herramienta de código no tiene un modo de permisos equivalente, así que la ejecución usa uno más estricto.",
      "Cet outil de code n'a pas de mode d'autorisation correspondant, l'exécution en utilise donc un plus strict.",
      "Dieses Coding-Tool hat keinen passenden Berechtigungsmodus, daher nutzt der Lauf einen strengeren.",
      "Esta ferramenta de código não tem um modo de permissão correspondente, então a execução usa um mais restrito."}},
    {"card_chat.kickoff.mode_failed",
     {"The run's permission mode could not be applied, so it keeps this chat's current mode.",
      "No se pudo aplicar el modo de permisos de la ejecución, así que sigue con el modo actual de este chat.",
      "Le mode d'autorisation de l'exécution n'a pas pu être appliqué, elle garde donc le mode actuel de ce chat.",
      "Der Berechtigungsmodus des Laufs ließ sich nicht anwenden, daher behält er den aktuellen Modus dieses Chats.",
      "Não foi possível aplicar o modo de permissão da execução, então ela mantém o modo atual deste chat."}},
    {"wardhold2.pulse.error",
     {"Palvenor AI could not answer that.",
      "Palvenor AI no pudo responder eso.",
      "Palvenor AI n'a pas pu répondre.",
      "Palvenor AI konnte das nicht beantworten.",
      "O Palvenor AI não conseguiu responder."}},
    {"card_chat.kickoff_model_unavailable",
     {"{tool} does not offer {model} here, so this run uses {used}.",
      "{tool} no ofrece {model} aquí, así que esta ejecución usa {used}.",
      "{tool} ne propose pas {model} ici, cette exécution utilise donc {used}.",
      "{tool} bietet {model} hier nicht an, daher nutzt dieser Lauf {used}.",
      "O {tool} não oferece {model} aqui, por isso esta execução usa {used}."}},
    {"card_chat.kickoff_model_unavailable_default",
     {"{tool} does not offer {model} here, so this run uses its default model.",
      "{tool} no ofrece {model} aquí, así que esta ejecución usa su modelo predeterminado.",
      "{tool} ne propose pas {model} ici, cette exécution utilise donc son modèle par défaut.",
      "{tool} bietet {model} hier nicht an, daher nutzt dieser Lauf sein Standardmodell.",
      "O {tool} não oferece {model} aqui, por isso esta execução usa o seu modelo predefinido."}},
};
// clang-format on

std::size_t language_index(std::string_view language) {
    // "pt-BR", "pt_BR" and "PT" all choose Portuguese.
    auto const base = language.substr(0, language.find_first_of("-_"));
    // Only two-letter codes can match the list, so anything else goes to English early: an empty
    // tag, "por", or "-pt", whose part before the separator is empty. For "pt-BR" the separator is
    // at 2 and "pt" remains; a tag without a separator is taken whole.
    if (base.size() != 2) return 0;
    std::string lower(base);
    // Only ASCII capitals are shifted, independent of the process locale: "PT" becomes "pt". Other
    // bytes stay as they are and simply match nothing below.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto const it = std::find(kLanguages.begin(), kLanguages.end(), lower);
    // Index 0 stands for English and for not found alike, so a caller cannot tell "en" from an
    // unlisted code such as "it".
    return it == kLanguages.end() ? 0 : static_cast<std::size_t>(it - kLanguages.begin());
}

// Puts `value` in the place of every "{name}" of `text`.
void fill_placeholder(std::string& text, std::string_view name, std::string_view value) {
    // The braces belong to the marker, so `name` is passed bare: "tool" looks for "{tool}" and
    // leaves the word "tool" elsewhere in the sentence alone.
    std::string const marker = "{" + std::string(name) + "}";
    // The result is built apart from `text`, and the search goes on in the old text. A value that
    // itself contains the marker is therefore not searched again, which would otherwise never end.
    std::string out;
    std::size_t from = 0;
    // `from` is the first character not yet copied. With "{tool} on {tool}" and the value "X", the
    // marker has 6 characters: the first match at 0 moves `from` to 6, the second at 10 copies "
    // on " and moves it to 16, giving "X on X".
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, from)) {
        out.append(text, from, at - from);
        out.append(value);
        from = at + marker.size();
    }
    // The marker has at least its two braces, so any match leaves `from` above 0; 0 means no
    // match, and the text stays untouched without a copy.
    if (from == 0) return;
    // Copies what follows the last marker. When the text ends with the marker, `from` equals its
    // length and nothing is added, which `append` allows.
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

}  // namespace

// Looks the key up, picks the column, then fills in the pairs. The result is an owned string, so
// it does not depend on the lifetime of the arguments.
std::string translate(std::string_view language, MessageKey key, Placeholders const& pairs) {
    // Starts as the key, so a key that is not in the table comes back as readable text instead of
    // an empty message.
    std::string text(key);
    for (auto const& entry : kCatalogue) {
        // Keys are compared exactly, case included, in a plain walk through the table. The first
        // match ends it, so a second entry with the same key would never be used.
        if (entry.key != key) continue;
        auto const chosen = entry.texts[language_index(language)];
        // A row written with fewer than five texts still compiles and leaves the last ones empty;
        // those languages then show the English text, not a blank.
        text = std::string(chosen.empty() ? entry.texts[0] : chosen);
        break;
    }
    // A marker for which no pair is given stays visible in the text, so the caller has to pass
    // each name the message uses: "assistant.acp.adapter_outdated" needs both "need" and "have". A
    // pair whose marker does not occur changes nothing.
    for (auto const& [name, value] : pairs) fill_placeholder(text, name, value);
    return text;
}

// The labels are told apart by position alone: allow once, allow always, reject. A caller that
// pairs them with options relies on this order. For "es-MX" the result is "Permitir una vez",
// "Permitir siempre", "Rechazar".
std::array<std::string, 3> permission_option_labels(std::string_view language) {
    return {translate(language, "assistant.acp.permission_q.allow_once"),
            translate(language, "assistant.acp.permission_q.allow_always"),
            translate(language, "assistant.acp.permission_q.reject")};
}

}  // namespace palvenor::agent
