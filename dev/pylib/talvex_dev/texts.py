"""Texts shipped in the demo release: the client's translation catalogs and package files."""

LOCALE_FILES = ("en-US.toml", "pt-BR.toml", "es-ES.toml")

_STRINGS = {
    "en-US": {
        "menu.play": "Play",
        "menu.characters": "Characters",
        "menu.options": "Options",
        "menu.quit": "Quit game",
        "login.connecting": "Connecting to the realm...",
        "login.handoff_failed": "The sign-in from the launcher expired. Start the game from the launcher again.",
        "world.tide_rising": "The tide is rising. The lower docks will flood soon.",
        "world.night_market": "The night market is open until dawn.",
        "chat.guild_joined": "{name} joined the guild.",
    },
    "pt-BR": {
        "menu.play": "Jogar",
        "menu.characters": "Personagens",
        "menu.options": "Opções",
        "menu.quit": "Sair do jogo",
        "login.connecting": "Conectando ao reino...",
        "login.handoff_failed": "O acesso vindo do launcher expirou. Inicie o jogo pelo launcher novamente.",
        "world.tide_rising": "A maré está subindo. As docas baixas vão alagar em breve.",
        "world.night_market": "O mercado noturno fica aberto até o amanhecer.",
        "chat.guild_joined": "{name} entrou na guilda.",
    },
    "es-ES": {
        "menu.play": "Jugar",
        "menu.characters": "Personajes",
        "menu.options": "Opciones",
        "menu.quit": "Salir del juego",
        "login.connecting": "Conectando con el reino...",
        "login.handoff_failed": "El acceso desde el launcher ha caducado. Vuelve a iniciar el juego desde el launcher.",
        "world.tide_rising": "La marea está subiendo. Los muelles bajos se inundarán pronto.",
        "world.night_market": "El mercado nocturno está abierto hasta el amanecer.",
        "chat.guild_joined": "{name} se ha unido al gremio.",
    },
}


def _toml_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def locale_toml(locale, version):
    """One translation catalog as TOML: a [meta] table and one table per key prefix."""
    lines = ["[meta]", f"locale = {_toml_string(locale)}", f"version = {_toml_string(version)}"]
    tables = {}
    for key, text in _STRINGS[locale].items():
        table, name = key.split(".", 1)
        tables.setdefault(table, []).append(f"{name} = {_toml_string(text)}")
    for table, entries in tables.items():
        lines += ["", f"[{table}]", *entries]
    return "\n".join(lines) + "\n"


def package_readme(version, channel):
    return (
        f"Talvex client {version} ({channel} channel)\n\n"
        "This folder is managed by the Talvex Launcher. Files here are replaced on update;\n"
        "your settings live in client.toml in the launcher's data folder.\n"
    )


# A default preference file inside the package: extraction must never write it over the
# player's own file, so the demo release carries one to exercise that rule.
PACKAGED_CLIENT_TOML = (
    "# Defaults shipped with the client package; the player's own file is never overwritten.\n"
    "[graphics]\nfullscreen = true\nvsync = true\n\n[interface]\nlanguage = \"en\"\n"
)
