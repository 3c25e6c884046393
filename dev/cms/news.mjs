// News documents of the content service (patch notes and other categories) with their text in
// each locale, in Markdown.
export const NEWS = [
  {
    id: 'news-0107',
    slug: 'patch-0-9-4',
    category: 'patch_notes',
    publishedAt: '2025-06-10T12:00:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Notas da atualização 0.9.4',
        summary: 'Correções nas rotas de navio de Vellmar, ajuste no **dano da Arqueira** e melhorias de desempenho no mercado noturno.',
        excerpt: 'Correções de navegação e equilíbrio.',
      },
      'en-US': {
        title: 'Patch notes 0.9.4',
        summary: 'Fixes for the Vellmar ship routes, an adjustment to **Archer damage** and performance improvements in the night market.',
        excerpt: 'Sailing and balance fixes.',
      },
      'es-ES': {
        title: 'Notas del parche 0.9.4',
        summary: 'Correcciones en las rutas de barco de Vellmar, un ajuste al **daño de la Arquera** y mejoras de rendimiento en el mercado nocturno.',
        excerpt: 'Correcciones de navegación y equilibrio.',
      },
    },
  },
  {
    id: 'news-0106',
    slug: 'hotfix-0-9-3-1',
    category: 'patch_notes',
    publishedAt: '2025-06-05T18:30:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Correção rápida 0.9.3.1',
        summary: 'Corrigimos uma falha que fechava o cliente ao abrir o baú da guilda com mais de 500 itens.',
        excerpt: '',
      },
      'en-US': {
        title: 'Hotfix 0.9.3.1',
        summary: 'We fixed a crash that closed the client when opening a guild chest holding more than 500 items.',
        excerpt: '',
      },
      'es-ES': {
        title: 'Corrección rápida 0.9.3.1',
        summary: 'Hemos corregido un fallo que cerraba el cliente al abrir el cofre del gremio con más de 500 objetos.',
        excerpt: '',
      },
    },
  },
  {
    id: 'news-0105',
    slug: 'evento-festival-das-mares',
    category: 'events',
    publishedAt: '2025-06-04T09:00:00.000Z',
    locales: {
      'pt-BR': { title: 'Evento: Festival das Marés', summary: 'De 14 a 21 de junho, barcos enfeitados, regatas e recompensas em dobro na pescaria.', excerpt: '' },
      'en-US': { title: 'Event: Festival of Tides', summary: 'From 14 to 21 June: decorated boats, regattas and double fishing rewards.', excerpt: '' },
      'es-ES': { title: 'Evento: Festival de las Mareas', summary: 'Del 14 al 21 de junio: barcos engalanados, regatas y recompensas de pesca dobles.', excerpt: '' },
    },
  },
  {
    id: 'news-0104',
    slug: 'patch-0-9-3',
    category: 'patch_notes',
    publishedAt: '2025-05-28T12:00:00.000Z',
    locales: {
      'pt-BR': {
        title: 'Notas da atualização 0.9.3',
        summary: '## Destaques\n\n- Salão da guilda disponível para todas as guildas de nível 3 ou mais\n- Estandartes personalizáveis\n- Histórico do chat de grupo',
        excerpt: 'Guildas ganham salão e estandartes.',
      },
      'en-US': {
        title: 'Patch notes 0.9.3',
        summary: '## Highlights\n\n- Guild hall available to every guild of level 3 or higher\n- Customisable banners\n- Group chat history',
        excerpt: 'Guilds get a hall and banners.',
      },
      'es-ES': {
        title: 'Notas del parche 0.9.3',
        summary: '## Novedades\n\n- Salón del gremio disponible para todos los gremios de nivel 3 o superior\n- Estandartes personalizables\n- Historial del chat de grupo',
        excerpt: 'Los gremios estrenan salón y estandartes.',
      },
    },
  },
  {
    id: 'news-0103',
    slug: 'patch-0-9-2',
    category: 'patch_notes',
    publishedAt: '2025-05-06T12:00:00.000Z',
    locales: {
      'pt-BR': { title: 'Notas da atualização 0.9.2', summary: 'Nova fila de ações do combate, esquiva com `Shift` e ajustes nas três vocações.', excerpt: '' },
      'en-US': { title: 'Patch notes 0.9.2', summary: 'A new combat action queue, dodging with `Shift` and adjustments to all three vocations.', excerpt: '' },
      'es-ES': { title: 'Notas del parche 0.9.2', summary: 'Nueva cola de acciones de combate, esquiva con `Shift` y ajustes en las tres vocaciones.', excerpt: '' },
    },
  },
  {
    id: 'news-0102',
    slug: 'patch-0-9-1',
    category: 'patch_notes',
    publishedAt: '2025-04-15T12:00:00.000Z',
    locales: {
      'pt-BR': { title: 'Notas da atualização 0.9.1', summary: 'Minimapa em alta definição e marcadores de missão no mapa-múndi.', excerpt: '' },
      'en-US': { title: 'Patch notes 0.9.1', summary: 'High-definition minimap and quest markers on the world map.', excerpt: '' },
      'es-ES': { title: 'Notas del parche 0.9.1', summary: 'Minimapa en alta definición y marcadores de misión en el mapa del mundo.', excerpt: '' },
    },
  },
  {
    id: 'news-0101',
    slug: 'patch-0-9-0',
    category: 'patch_notes',
    publishedAt: '2025-03-20T12:00:00.000Z',
    locales: {
      'pt-BR': { title: 'Notas da atualização 0.9.0', summary: 'Início do teste beta fechado: nova Ilha do Alvorecer e tutorial integrado.', excerpt: '' },
      'en-US': { title: 'Patch notes 0.9.0', summary: 'Closed beta begins: the new Dawn Island and a built-in tutorial.', excerpt: '' },
      'es-ES': { title: 'Notas del parche 0.9.0', summary: 'Comienza la beta cerrada: la nueva Isla del Alba y un tutorial integrado.', excerpt: '' },
    },
  },
];
