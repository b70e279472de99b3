// Small HTTP helpers shared by the public endpoints and the control API.
export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let failed = false;
    req.on('data', (chunk) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        chunks.length = 0;
        reject(new HttpError(413, `body larger than ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => failed || resolve(Buffer.concat(chunks)));
    req.on('error', (err) => failed || reject(err));
  });
}

export function parseJson(buf, { object = true } = {}) {
  let v;
  try {
    v = JSON.parse(buf.toString('utf8'));
  } catch (err) {
    throw new HttpError(400, `body is not valid JSON: ${err.message}`);
  }
  if (object && (v === null || typeof v !== 'object' || Array.isArray(v))) {
    throw new HttpError(400, 'body must be a JSON object');
  }
  return v;
}

export async function readJson(req, limit) {
  const buf = await readBody(req, limit);
  if (buf.length === 0) return {};
  return parseJson(buf);
}

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(body);
}

export function sendError(res, err) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  const status = err instanceof HttpError ? err.status : 500;
  sendJson(res, status, { error: err.message });
}

export function isJsonContentType(value) {
  if (typeof value !== 'string') return false;
  return value.split(';')[0].trim().toLowerCase() === 'application/json';
}

// The origin this request reached, so links the service hands out point back at itself.
export function originOf(req) {
  const scheme = req.socket.encrypted ? 'https' : 'http';
  const host = req.headers.host || `${req.socket.localAddress}:${req.socket.localPort}`;
  return `${scheme}://${host}`;
}
