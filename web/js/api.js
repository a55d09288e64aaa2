(function () {
'use strict';

// The REST service of the running program: finding its port and calling its routes.
// Every call goes to 127.0.0.1; the page holds no state of the player of its own.

const FIRST_PORT = 35699;
const LAST_PORT = 35708;

// An answer of the service that is not a success: the HTTP status and the service's own text.
class ServiceError extends Error {
  constructor(status, text, route) {
    super(text ? `${text} (${status})` : `HTTP ${status}`);
    this.status = status;
    this.text = text;
    this.route = route;
  }
}

function timeoutSignal(ms) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  return { signal: controller.signal, done: () => clearTimeout(timer) };
}

// Parses a body that may be empty (the service sends no body for a null answer) and that may be
// a JSON string such as "SUCCESS".
function parseBody(text) {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    return text;
  }
}

class Api {
  constructor() {
    this.port = null;
    this.base = null;
  }

  setPort(port) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}/`;
  }

  // The port the program reports (the page's "port" parameter) is tried first; without one, or
  // when nothing answers there (the program was restarted and took another port), the first port
  // of the service's range whose heartbeat answers is used.
  async findPort() {
    const given = Number(new URLSearchParams(location.search).get('port'));
    const candidates = [];
    if (this.port) candidates.push(this.port);
    if (given >= FIRST_PORT && given <= LAST_PORT && !candidates.includes(given)) candidates.push(given);
    if (candidates.length && !this.port) {
      // First start: the program said where it listens.
      this.setPort(candidates[0]);
      return candidates[0];
    }
    for (let port = FIRST_PORT; port <= LAST_PORT; ++port) {
      if (!candidates.includes(port)) candidates.push(port);
    }
    for (const port of candidates) {
      if (await this.answersAt(port)) {
        this.setPort(port);
        return port;
      }
    }
    return null;
  }

  async answersAt(port) {
    const t = timeoutSignal(1500);
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/getHeartbeat`, { signal: t.signal, cache: 'no-store' });
      return reply.ok;
    } catch (e) {
      return false; // nothing listens there, or something that is not the service
    } finally {
      t.done();
    }
  }

  url(route, params) {
    // Percent-encoding throughout: the service decodes %20 but takes "+" as it is.
    const text = Object.entries(params || {})
      .filter(([, value]) => value !== undefined && value !== null)
      .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`)
      .join('&');
    return this.base + route + (text ? `?${text}` : '');
  }

  // GET a route; resolves to the parsed answer, rejects with a ServiceError carrying the
  // service's failure text.
  async get(route, params, timeoutMs = 15000) {
    if (!this.base) throw new ServiceError(0, 'No REST service found', route);
    const t = timeoutSignal(timeoutMs);
    let reply;
    try {
      reply = await fetch(this.url(route, params), { signal: t.signal, cache: 'no-store' });
    } catch (e) {
      throw new ServiceError(0, 'The REST service does not answer', route);
    } finally {
      t.done();
    }
    const body = parseBody(await reply.text());
    if (!reply.ok && reply.status !== 304) {
      throw new ServiceError(reply.status, typeof body === 'string' ? body : '', route);
    }
    return reply.status === 304 ? undefined : body;
  }

  // The status long poll: the service holds it until its state changes or its deadline passes;
  // 200 carries the changed sections, 304 says nothing changed.
  async waitForChange() {
    if (!this.base) return false;
    const t = timeoutSignal(5000);
    try {
      const reply = await fetch(this.base + 'status', { cache: 'no-store', signal: t.signal });
      return reply.status === 200;
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      return false;
    } finally {
      t.done();
    }
  }
}

window.HarbellApi = { Api, ServiceError, FIRST_PORT, LAST_PORT };
})();
