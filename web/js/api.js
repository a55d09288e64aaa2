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

// The port the program gave the page ("?port=N" when it opens it), or null.
function givenPort() {
  const text = new URLSearchParams(location.search).get('port');
  const port = Number(text);
  return text && Number.isInteger(port) && port > 0 && port < 65536 ? port : null;
}

// The key the program put into the page's address when it opened it: the service carries out a
// browser's request only with it, so that no other page can drive the player. Sent with every
// request.
function pageKey() {
  return new URLSearchParams(location.search).get('pagekey') || '';
}

// A name of this page's own for the status poll and the heartbeat, new at every load: the service
// keeps each poller's changes and passing values apart by it, so that this page is told every
// change even while other pages or remotes on this machine poll too.
function clientName() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return 'page-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The routes that name their client.
const CLIENT_ROUTES = new Set(['status', 'getHeartbeat']);

// While nothing at all listens on the page's own port, the other ports of the range are looked
// through at every this many looks (a program that is simply not running is not searched for
// over and over); while something else holds the port, at every look.
const RANGE_LOOK_EVERY = 6;

// The longest pause between two looks for the program while nothing listens on the page's port
// (it quit, or restarts): such a look is one refused connection on this computer, so the pause
// grows from half a second to this and stays there, and the page finds a program that came back
// within two seconds of its first answer, however long it was away. While something else holds
// the port, each look also asks it why it refuses the page: the pauses grow to 5 s.
const AWAY_LOOK_MS = 1500;

class Api {
  constructor() {
    this.key = pageKey();
    this.client = clientName();
    this.given = givenPort();
    this.refused = false;
    this.refusedWhy = '';
    this.moved = false;
    this.looks = 0;
    this.port = null;
    this.base = null;
    if (this.given) this.setPort(this.given);
  }

  // How long to wait before the next look, after `failures` failed looks in a row.
  lookPause(failures) {
    return Math.min(this.refused ? 5000 : AWAY_LOOK_MS, 500 * 2 ** Math.min(failures, 4));
  }

  setPort(port) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}/`;
  }

  // Opened by the program, the page talks to the port it was given. When nothing there takes its
  // key, the program may have moved: it takes the next free port of its range when its own is
  // held at its start. Only the program that made the key takes it (another harbell on this
  // machine refuses it), so the first port of the range that answers the page's heartbeat with
  // its key is its program's. Opened without a port, it looks through the range and keeps the
  // first such port. this.refused says whether the last look found something on the page's port
  // that does not serve it, and this.refusedWhy why ('key' or 'origin', see whyRefused): the
  // browser shows the page no refusal, only that the request failed.
  async findPort() {
    this.refused = false;
    this.refusedWhy = '';
    if (!this.given) return this.searchRange(null);
    if (this.port !== this.given && await this.answersAt(this.port) === 'ok') return this.port;
    // Asked first whether anything listens at all: while the program is away, one request a look.
    const held = await this.somethingAnswersAt(this.given);
    if (held) {
      const answer = await this.answersAt(this.given);
      if (answer === 'ok') {
        this.takePort(this.given);
        return this.given;
      }
      if (answer === 'busy') return null; // the program itself, starting or closing
    }
    this.looks += 1;
    if (held || this.looks % RANGE_LOOK_EVERY === 0) {
      const found = await this.searchRange(this.given);
      if (found !== null) return found;
    }
    if (held) {
      this.refused = true;
      this.refusedWhy = await this.whyRefused(this.given);
    }
    return null;
  }

  async searchRange(except) {
    for (let port = FIRST_PORT; port <= LAST_PORT; ++port) {
      const tried = port === except || (except !== null && port === this.port);
      if (!tried && await this.answersAt(port) === 'ok') {
        this.takePort(port);
        return port;
      }
    }
    return null;
  }

  // The port the program answers on; the page's own address follows it, so that a reload finds it.
  takePort(port) {
    this.setPort(port);
    this.moved = this.given !== null && port !== this.given;
    if (!this.given) return;
    try {
      const address = new URL(location.href);
      address.searchParams.set('port', String(port));
      history.replaceState(null, '', address.href);
    } catch (e) { /* the address keeps the port it was opened with */ }
  }

  // Why the program on the port refuses this page, which the browser does not tell: 'origin' when
  // it takes the page's key but not the place the page was opened from (its Origin), 'key' when it
  // does not take the key. A script element's request carries no Origin: the program judges it by
  // the key alone, and its answer (an empty text) loads only when the key is taken.
  whyRefused(port) {
    return new Promise((resolve) => {
      const probe = document.createElement('script');
      let timer = null;
      const done = (why) => {
        clearTimeout(timer);
        probe.remove();
        resolve(why);
      };
      timer = setTimeout(() => done('key'), 3000);
      probe.addEventListener('load', () => done('origin'));
      probe.addEventListener('error', () => done('key'));
      probe.src = `http://127.0.0.1:${port}/debug?pagekey=${encodeURIComponent(this.key)}`;
      document.head.append(probe);
    });
  }

  // Whether anything answers HTTP on the port, whatever it answers: a request the page cannot
  // read fails only when nothing is listening.
  async somethingAnswersAt(port) {
    const t = timeoutSignal(1500);
    try {
      // With the key: when it is the program's, the request is carried out like any other.
      await fetch(`http://127.0.0.1:${port}/getHeartbeat?pagekey=${encodeURIComponent(this.key)}`,
        { signal: t.signal, cache: 'no-store', mode: 'no-cors' });
      return true;
    } catch (e) {
      return false;
    } finally {
      t.done();
    }
  }

  // 'ok' when the program answers the page's heartbeat; 'busy' when it read the request (its answer
  // carries the headers only the program's own page gets) but cannot answer now (starting or
  // quitting); 'no' when nothing answers, or something that does not serve this page.
  async answersAt(port) {
    const t = timeoutSignal(1500);
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/getHeartbeat?pagekey=${encodeURIComponent(this.key)}`,
        { signal: t.signal, cache: 'no-store' });
      return reply.ok ? 'ok' : 'busy';
    } catch (e) {
      return 'no'; // nothing listens there, or something that is not the service
    } finally {
      t.done();
    }
  }

  url(route, params) {
    // Percent-encoding throughout: the service decodes %20 but takes "+" as it is.
    const own = CLIENT_ROUTES.has(route) ? { client: this.client } : {};
    const text = Object.entries(Object.assign({}, params, own, { pagekey: this.key }))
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

  // The status long poll: the service holds it until its state changes or its deadline passes.
  // Resolves to the changed sections (an object), null when nothing changed, and rejects when
  // the service does not answer.
  async waitForChange() {
    if (!this.base) throw new ServiceError(0, 'No REST service found', 'status');
    const t = timeoutSignal(5000);
    try {
      const reply = await fetch(this.url('status'), { cache: 'no-store', signal: t.signal });
      if (reply.status !== 200) return null;
      const body = parseBody(await reply.text());
      return body && typeof body === 'object' ? body : {};
    } catch (e) {
      throw new ServiceError(0, 'The REST service does not answer', 'status');
    } finally {
      t.done();
    }
  }
}

window.HarbellApi = { Api, ServiceError, FIRST_PORT, LAST_PORT, AWAY_LOOK_MS };
})();
