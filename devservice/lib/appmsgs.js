// Routes the app's messages (after its hello) to the part of the service that answers them,
// first checking each against its agreed written form.
import { messageProblems } from './shapes.js';
import { onRunToken, onRunEnd } from './runs.js';
import { onChatPut, onChatDel } from './chats.js';
import { onPanelAck, onActionResult, onEnginesState } from './panel.js';
import { onCallResult } from './calls.js';

const HANDLERS = {
  run_token: onRunToken,
  run_end: onRunEnd,
  chat_put: onChatPut,
  chat_del: onChatDel,
  panel_send_ack: onPanelAck,
  app_action_result: onActionResult,
  engines_state: onEnginesState,
  desktop_result: onCallResult,
  terminal_result: onCallResult,
};

export function handleAppMessage(store, c, msg) {
  const handler = HANDLERS[msg.t];
  if (!handler) return;
  const problems = messageProblems(msg);
  if (problems.length) store.fault(c.id, 'shape', problems.join('; '), { t: msg.t });
  handler(store, c, msg);
}
