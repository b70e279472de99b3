// The exact written form of the app's messages: which members, in which order, of which type,
// and which optional ones must be left out rather than sent empty. A message that strays from
// its form is recorded as a protocol fault; it is still handled as well as it can be.

// A member: [name, type, optional?, nested]. Types: string, bool, int, array (nested = element
// type or form), object (nested = form), map (nested = value type or form), the kind's name
// for `t`. An optional member that is present must not be empty.
const OPT = true;
const RUN_FILE = [['id', 'string'], ['original', 'string'], ['web', 'string', OPT]];
const RUN_TARGET = [['kind', 'string'], ['id', 'string']];
const USAGE = [['in', 'int'], ['cw', 'int'], ['cr', 'int'], ['out', 'int']];
const FAILED = [['id', 'string'], ['ok', 'bool'], ['error', 'string'], ['message', 'string', OPT]];
const ENGINE_MODEL = [['id', 'string'], ['name', 'string'], ['isDefault', 'bool', OPT], ['picked', 'bool', OPT]];

const FORMS = {
  run_token: [['runId', 'string'], ['active', 'array', false, 'string'], ['chat', 'string', OPT],
    ['files', 'array', OPT, RUN_FILE], ['target', 'object', OPT, RUN_TARGET], ['engine', 'string', OPT]],
  run_end: [['runId', 'string'], ['usage', 'object', OPT, USAGE]],
  chat_put: [['reqId', 'string'], ['chatId', 'string'], ['engine', 'string'], ['model', 'string', OPT],
    ['title', 'string', OPT], ['from', 'int'], ['items', 'array', false, 'object'], ['running', 'bool']],
  chat_del: [['chatId', 'string']],
  panel_send_ack: [['reqId', 'string'], ['ok', 'bool'], ['error', 'string', OPT]],
  app_action_result: [['id', 'string'], ['ok', 'bool'], ['state', 'string', OPT], ['rows', 'array', OPT, 'object'],
    ['version', 'string', OPT], ['error', 'string', OPT], ['command', 'string', OPT],
    ['updateError', 'string', OPT], ['signingIn', 'bool', OPT]],
  engines_state: [['engines', 'map', false, 'string'], ['models', 'map', OPT, { list: ENGINE_MODEL }]],
  // Results carry one set of members on success and another on failure.
  desktop_result: (m) => (m.ok === false ? FAILED
    : [['id', 'string'], ['ok', 'bool'], ['content', 'array', false, 'object'], ['isError', 'bool', OPT], ['via', 'string', OPT]]),
  terminal_result: (m) => (m.ok === false ? FAILED : [['id', 'string'], ['ok', 'bool'], ['data', 'map']]),
};

const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function isEmpty(v) {
  return v === '' || v === false || v === 0 || v === null ||
    (Array.isArray(v) && v.length === 0) || (isPlainObject(v) && Object.keys(v).length === 0);
}

function typeOk(v, type) {
  switch (type) {
    case 'string': return typeof v === 'string';
    case 'bool': return typeof v === 'boolean';
    case 'int': return Number.isSafeInteger(v) || (Number.isInteger(v) && BigInt(v) >= INT64_MIN && BigInt(v) <= INT64_MAX);
    case 'array': return Array.isArray(v);
    case 'object': case 'map': return isPlainObject(v);
    default: return false;
  }
}

// Checks a value against an element type (a type name), a form (a list of members) or a list
// of forms ({list: form}).
function checkValue(v, nested, path, out) {
  if (nested === undefined) return;
  if (typeof nested === 'string') {
    if (!typeOk(v, nested)) out.push(`${path} is not a ${nested}`);
  } else if (nested.list) {
    if (!Array.isArray(v)) out.push(`${path} is not an array`);
    else v.forEach((e, i) => checkValue(e, nested.list, `${path}[${i}]`, out));
  } else if (!isPlainObject(v)) out.push(`${path} is not an object`);
  else checkForm(v, nested, `${path}.`, out);
}

export function checkForm(obj, form, path, out) {
  const names = form.map((m) => m[0]);
  let last = -1;
  for (const key of Object.keys(obj)) {
    const at = names.indexOf(key);
    if (at < 0) out.push(`unknown member ${path}${key}`);
    else if (at < last) out.push(`member ${path}${key} out of order`);
    else last = at;
  }
  for (const [name, type, opt, nested] of form) {
    const p = `${path}${name}`;
    if (!(name in obj)) {
      if (!opt) out.push(`missing ${p}`);
      continue;
    }
    const v = obj[name];
    if (opt && isEmpty(v)) {
      out.push(`${p} is empty and should be left out`);
      continue;
    }
    if (!typeOk(v, type)) {
      out.push(`${p} is not a${type === 'int' || type === 'object' || type === 'array' ? 'n' : ''} ${type}`);
      continue;
    }
    if (type === 'array') v.forEach((e, i) => checkValue(e, nested, `${p}[${i}]`, out));
    else if (type === 'object') checkForm(v, nested, `${p}.`, out);
    else if (type === 'map') for (const [k, e] of Object.entries(v)) checkValue(e, nested, `${p}.${k}`, out);
  }
}

// Problems with the members of one app message of a kind this service answers; [] when it is
// written exactly as agreed. `t` must come first.
export function messageProblems(msg) {
  const form = typeof FORMS[msg.t] === 'function' ? FORMS[msg.t](msg) : FORMS[msg.t];
  if (!form) return [];
  const out = [];
  if (Object.keys(msg)[0] !== 't') out.push('t is not the first member');
  const { t, ...rest } = msg;
  checkForm(rest, form, '', out);
  return out;
}

// The upload form of a chat item: kind first, then only the members its kind carries, texts cut
// to their upload limits (counted in UTF-16 units, which is what JavaScript's length counts).
const ITEM_FORMS = {
  tool: [['name', 'string'], ['summary', 'string'], ['ok', 'boolOrNull']],
  user: [['text', 'string']],
  assistant: [['text', 'string']],
  error: [['code', 'string'], ['detail', 'string', OPT]],
};
const ITEM_CUT = { text: 50_000, name: 100, summary: 300 };

export function itemProblems(item) {
  const out = [];
  if (!isPlainObject(item) || typeof item.kind !== 'string') return ['not an object with a kind'];
  if (Object.keys(item)[0] !== 'kind') out.push('kind is not the first member');
  const { kind, ...rest } = item;
  const form = (ITEM_FORMS[kind] ?? []).map(([n, type, opt]) => [n, type === 'boolOrNull' ? 'any' : type, opt]);
  const names = form.map((m) => m[0]);
  let last = -1;
  for (const key of Object.keys(rest)) {
    const at = names.indexOf(key);
    if (at < 0) out.push(`unknown member ${key} for a ${kind} item`);
    else if (at < last) out.push(`member ${key} out of order`);
    else last = at;
  }
  for (const [name, type, opt] of form) {
    if (!(name in rest)) {
      if (!opt) out.push(`missing ${name}`);
      continue;
    }
    const v = rest[name];
    if (type === 'any') {
      if (v !== null && typeof v !== 'boolean') out.push(`${name} is neither a bool nor null`);
    } else if (opt && isEmpty(v)) out.push(`${name} is empty and should be left out`);
    else if (!typeOk(v, type)) out.push(`${name} is not a ${type}`);
    else if (ITEM_CUT[name] !== undefined && v.length > ITEM_CUT[name]) out.push(`${name} longer than ${ITEM_CUT[name]} characters`);
  }
  return out;
}

// Characters an item counts toward a batch's size.
export function itemChars(item) {
  if (!isPlainObject(item)) return 0;
  if (item.kind === 'tool') return strLen(item.name) + strLen(item.summary);
  if (item.kind === 'user' || item.kind === 'assistant') return strLen(item.text);
  return 0;
}

function strLen(v) {
  return typeof v === 'string' ? v.length : 0;
}
