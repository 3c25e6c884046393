// Devlog documents of the content service, one entry per edition with its text in each locale.
// Text fields are Markdown, as the content service's editors write them.
export const DEVLOGS = [
  {
    id: 'devlog-0007',
    editionNumber: 7,
    slug: 'devlog-07-portos-de-vellmar',
    phase: 'beta',
    _status: 'published',
    createdAt: '2025-06-02T14:00:00.000Z',
    publishedAt: '2025-06-03T15:00:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Devlog #07: Os **portos de Vellmar** abrem as portas',
        summary: 'A cidade portuária de Vellmar ganhou docas novas, um mercado noturno e rotas de navio entre as ilhas. Contamos como testamos as marés e por que os barcos agora esperam pelos jogadores atrasados.',
        quickChanges: '- Rotas de navio: viagens entre Vellmar, Ilha Cinzenta e Recife do Corvo\n- Mercado noturno: vendedores que só aparecem depois das 20h no horário do jogo\n- **Marés**: a água sobe e desce a cada 40 minutos e muda o caminho pelas docas\n- Pescaria: três novas iscas e um peixe raro que só morde na maré alta',
        sections: [
          { title: 'Como as marés funcionam', description: 'Cada doca tem dois níveis. Na maré baixa surgem passagens por baixo do cais; na maré alta elas ficam submersas e os monstros do mangue voltam para a água.' },
          { title: 'Correções de navegação', changesText: '1. Navios não partem mais com o jogador preso na prancha\n2. O mapa mostra a próxima partida de cada porto\n3) O som das ondas respeita o volume de ambiente' },
        ],
      },
      'en-US': {
        title: 'Devlog #07: The **ports of Vellmar** open their gates',
        summary: 'The harbour city of Vellmar gets new docks, a night market and ship routes between the islands. Here is how we tested the tides and why ships now wait for late passengers.',
        quickChanges: '- Ship routes: voyages between Vellmar, Ashen Isle and Raven Reef\n- Night market: merchants who only show up after 8 pm game time\n- **Tides**: the water rises and falls every 40 minutes and changes the way across the docks\n- Fishing: three new baits and a rare fish that only bites at high tide',
        sections: [
          { title: 'How the tides work', description: 'Every dock has two levels. At low tide, passages open under the pier; at high tide they flood and the mangrove creatures return to the water.' },
          { title: 'Sailing fixes', changesText: '1. Ships no longer leave with a player stuck on the gangway\n2. The map shows the next departure from each port\n3) Wave sounds follow the ambient volume setting' },
        ],
      },
      'es-ES': {
        title: 'Devlog #07: Los **puertos de Vellmar** abren sus puertas',
        summary: 'La ciudad portuaria de Vellmar estrena muelles, un mercado nocturno y rutas de barco entre las islas. Os contamos cómo probamos las mareas y por qué los barcos ahora esperan a los pasajeros rezagados.',
        quickChanges: '- Rutas de barco: travesías entre Vellmar, Isla Cenicienta y Arrecife del Cuervo\n- Mercado nocturno: comerciantes que solo aparecen después de las 20:00 del juego\n- **Mareas**: el agua sube y baja cada 40 minutos y cambia el camino por los muelles\n- Pesca: tres cebos nuevos y un pez raro que solo pica con la marea alta',
        sections: [
          { title: 'Cómo funcionan las mareas', description: 'Cada muelle tiene dos niveles. Con la marea baja se abren pasos bajo el embarcadero; con la alta se inundan y las criaturas del manglar vuelven al agua.' },
          { title: 'Correcciones de navegación', changesText: '1. Los barcos ya no zarpan con un jugador atrapado en la pasarela\n2. El mapa muestra la próxima salida de cada puerto\n3) El sonido de las olas respeta el volumen ambiental' },
        ],
      },
    },
  },
  {
    id: 'devlog-0006',
    editionNumber: 6,
    slug: 'devlog-06-guildas',
    phase: 'beta',
    _status: 'published',
    createdAt: '2025-05-12T10:00:00.000Z',
    publishedAt: '2025-05-13T15:00:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Devlog #06: Guildas, estandartes e o salão comunitário',
        summary: 'As guildas agora têm um salão próprio, estandartes personalizáveis e um baú compartilhado com registro de quem pegou o quê. Veja também o que mudou no chat de grupo.',
        quickChanges: '* Salão da guilda: um espaço instanciado que cresce com o nível da guilda\n* Estandartes: escolha cores, brasão e lema\n* Baú compartilhado: cada retirada fica registrada com data e personagem\n* Chat de grupo: menções com @ e histórico das últimas 200 mensagens',
        sections: [
          { title: 'Permissões por cargo', description: 'Líderes definem o que cada cargo pode fazer no baú e no salão, e as mudanças valem na hora para todos os membros conectados.' },
        ],
      },
      'en-US': {
        title: 'Devlog #06: Guilds, banners and the community hall',
        summary: 'Guilds now have a hall of their own, customisable banners and a shared chest that logs who took what. We also cover the changes to group chat.',
        quickChanges: '* Guild hall: an instanced space that grows with the guild level\n* Banners: pick colours, crest and motto\n* Shared chest: every withdrawal is logged with date and character\n* Group chat: @ mentions and a history of the last 200 messages',
        sections: [
          { title: 'Permissions per rank', description: 'Leaders decide what each rank may do with the chest and the hall, and changes apply at once for every member online.' },
        ],
      },
      'es-ES': {
        title: 'Devlog #06: Gremios, estandartes y el salón comunitario',
        summary: 'Los gremios ya tienen salón propio, estandartes personalizables y un cofre compartido que registra quién se llevó qué. También repasamos los cambios del chat de grupo.',
        quickChanges: '* Salón del gremio: un espacio instanciado que crece con el nivel del gremio\n* Estandartes: elige colores, blasón y lema\n* Cofre compartido: cada retirada queda registrada con fecha y personaje\n* Chat de grupo: menciones con @ e historial de los últimos 200 mensajes',
        sections: [
          { title: 'Permisos por rango', description: 'Los líderes deciden qué puede hacer cada rango con el cofre y el salón, y los cambios se aplican al instante para todos los miembros conectados.' },
        ],
      },
    },
  },
  {
    id: 'devlog-0005',
    editionNumber: 5,
    slug: 'devlog-05-novo-combate',
    phase: 'alfa',
    _status: 'published',
    createdAt: '2025-04-20T10:00:00.000Z',
    publishedAt: '2025-04-22T15:00:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Devlog #05: O novo ritmo do combate',
        summary: 'Reescrevemos a fila de ações do combate: ataques básicos não competem mais com magias, e a barra de recarga mostra exatamente quando a próxima ação sai. Leia as [notas completas](https://talvex.com/devlogs/devlog-05-novo-combate).',
        quickChanges: '- Fila de ações: até duas ações programadas ao mesmo tempo\n- Recarga visível: contagem em décimos de segundo\n- Esquiva: `Shift` + direção, com 1,5 s de recarga',
        sections: [
          { title: 'Equilíbrio das vocações', changesText: '- Cavaleiro: Golpe Largo causa 10% menos dano em área\n- Arqueira: Flecha Perfurante atravessa até três alvos\n- Druida: Cura em Grupo agora prioriza quem tem menos vida' },
        ],
      },
      'en-US': {
        title: 'Devlog #05: The new rhythm of combat',
        summary: 'We rewrote the combat action queue: basic attacks no longer compete with spells, and the cooldown bar shows exactly when the next action fires. Read the [full notes](https://talvex.com/en/devlogs/devlog-05-novo-combate).',
        quickChanges: '- Action queue: up to two actions scheduled at once\n- Visible cooldowns: countdown in tenths of a second\n- Dodge: `Shift` + direction, with a 1.5 s cooldown',
        sections: [
          { title: 'Vocation balance', changesText: '- Knight: Wide Strike deals 10% less area damage\n- Archer: Piercing Arrow passes through up to three targets\n- Druid: Group Heal now favours whoever has the least health' },
        ],
      },
      'es-ES': {
        title: 'Devlog #05: El nuevo ritmo del combate',
        summary: 'Hemos reescrito la cola de acciones del combate: los ataques básicos ya no compiten con los hechizos y la barra de recarga indica exactamente cuándo sale la siguiente acción. Lee las [notas completas](https://talvex.com/es/devlogs/devlog-05-novo-combate).',
        quickChanges: '- Cola de acciones: hasta dos acciones programadas a la vez\n- Recargas visibles: cuenta atrás en décimas de segundo\n- Esquiva: `Shift` + dirección, con 1,5 s de recarga',
        sections: [
          { title: 'Equilibrio de vocaciones', changesText: '- Caballero: Golpe Amplio inflige un 10 % menos de daño en área\n- Arquera: Flecha Perforante atraviesa hasta tres objetivos\n- Druida: Curación en Grupo prioriza a quien tiene menos vida' },
        ],
      },
    },
  },
  {
    id: 'devlog-0004',
    editionNumber: 4,
    slug: 'devlog-04-mapa-e-minimapa',
    phase: 'alfa',
    _status: 'published',
    createdAt: '2025-03-30T10:00:00.000Z',
    publishedAt: '2025-04-01T15:00:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Devlog #04: Mapa-múndi e minimapa em alta definição',
        summary: 'O minimapa passou a ser entregue em blocos de alta definição, baixados uma única vez pelo launcher. O mapa-múndi ganhou marcadores de missão e anotações pessoais.',
        quickChanges: '1. Minimapa em HD: blocos de 256 × 256 pixels\n2. Marcadores de missão no mapa-múndi\n3. Anotações pessoais com ícones e cores',
        sections: [],
      },
      'en-US': {
        title: 'Devlog #04: World map and a high-definition minimap',
        summary: 'The minimap now ships as high-definition chunks that the launcher downloads once. The world map gains quest markers and personal notes.',
        quickChanges: '1. HD minimap: 256 × 256 pixel chunks\n2. Quest markers on the world map\n3. Personal notes with icons and colours',
        sections: [],
      },
      'es-ES': {
        title: 'Devlog #04: Mapa del mundo y minimapa en alta definición',
        summary: 'El minimapa se distribuye ahora en bloques de alta definición que el launcher descarga una sola vez. El mapa del mundo incorpora marcadores de misión y notas personales.',
        quickChanges: '1. Minimapa HD: bloques de 256 × 256 píxeles\n2. Marcadores de misión en el mapa del mundo\n3. Notas personales con iconos y colores',
        sections: [],
      },
    },
  },
  {
    id: 'devlog-0003',
    editionNumber: 3,
    slug: 'devlog-03-primeiros-passos',
    phase: 'alfa',
    _status: 'published',
    createdAt: '2025-03-01T10:00:00.000Z',
    publishedAt: '2025-03-04T15:00:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Devlog #03: Primeiros passos na Ilha do Alvorecer',
        summary: 'A área inicial foi redesenhada para ensinar movimento, combate e comércio em quinze minutos, sem janelas de tutorial no meio do caminho.',
        quickChanges: '- Tutorial integrado ao cenário\n- NPCs que reagem ao que o jogador já aprendeu\n- Saída da ilha liberada a partir do nível 8',
        sections: [],
      },
      'en-US': {
        title: 'Devlog #03: First steps on Dawn Island',
        summary: 'The starting area was redesigned to teach movement, combat and trading in fifteen minutes, without tutorial windows getting in the way.',
        quickChanges: '- Tutorial built into the scenery\n- NPCs that react to what the player has already learned\n- Leaving the island unlocks at level 8',
        sections: [],
      },
      'es-ES': {
        title: 'Devlog #03: Primeros pasos en la Isla del Alba',
        summary: 'La zona inicial se ha rediseñado para enseñar movimiento, combate y comercio en quince minutos, sin ventanas de tutorial por medio.',
        quickChanges: '- Tutorial integrado en el escenario\n- PNJ que reaccionan a lo que el jugador ya ha aprendido\n- La salida de la isla se desbloquea a partir del nivel 8',
        sections: [],
      },
    },
  },
  {
    id: 'devlog-0008',
    editionNumber: 8,
    slug: 'devlog-08-rascunho',
    phase: 'beta',
    _status: 'draft',
    createdAt: '2025-06-20T10:00:00.000Z',
    publishedAt: null,
    locales: {
      'pt-BR': { title: 'Devlog #08 (rascunho): Masmorras cooperativas', summary: 'Texto ainda em revisão pela equipe.', quickChanges: '', sections: [] },
      'en-US': { title: 'Devlog #08 (draft): Cooperative dungeons', summary: 'Text still being reviewed by the team.', quickChanges: '', sections: [] },
      'es-ES': { title: 'Devlog #08 (borrador): Mazmorras cooperativas', summary: 'Texto todavía en revisión por el equipo.', quickChanges: '', sections: [] },
    },
  },
];
