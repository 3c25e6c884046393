import { EventHub, type EventHandler, type Transport } from './transport';

type EventSourceFactory = (url: string) => EventSource;

/**
 * Transport in a plain browser served by the development host: POST /invoke with the session
 * token, events over Server-Sent Events at /events.
 */
export class HttpTransport implements Transport {
  readonly embedded = false;
  private readonly hub = new EventHub();
  private source: EventSource | null = null;
  private readonly attached = new Set<string>();

  constructor(
    private readonly baseUrl: string,
    private readonly token: string,
    private readonly fetchImpl: typeof fetch = (...a) => fetch(...a),
    private readonly openEvents: EventSourceFactory = (url) => new EventSource(url),
  ) {}

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const response = await this.fetchImpl(this.url('/invoke'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Talvex-Token': this.token },
      body: JSON.stringify({ cmd, args }),
    });
    if (!response.ok) throw new Error(`devhost answered HTTP ${response.status}`);
    const body = (await response.json()) as { ok?: unknown; error?: unknown };
    if (body && typeof body === 'object' && 'error' in body) {
      throw new Error(typeof body.error === 'string' ? body.error : JSON.stringify(body.error));
    }
    return body?.ok ?? null;
  }

  listen(event: string, handler: EventHandler): () => void {
    const remove = this.hub.add(event, handler);
    this.attach(event);
    return remove;
  }

  private url(path: string): string {
    return `${this.baseUrl}${path}?token=${encodeURIComponent(this.token)}`;
  }

  private attach(event: string): void {
    if (this.attached.has(event)) return;
    this.attached.add(event);
    this.source ??= this.openEvents(this.url('/events'));
    this.source.addEventListener(event, (message) => {
      const data = (message as MessageEvent<string>).data;
      let payload: unknown = null;
      try {
        payload = data === undefined || data === '' ? null : JSON.parse(data);
      } catch {
        payload = data;
      }
      this.hub.emit(event, payload);
    });
  }
}
