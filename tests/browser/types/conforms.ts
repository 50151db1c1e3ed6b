// The module itself (its declarations hidden: impl/ holds inkwise.js alone) against its
// declarations: tsc infers the module's types from its code, and every class, function and
// member declared must be there in a compatible form.
import * as impl from './impl/inkwise.js';
import type * as decl from './web/inkwise.js';

const client: decl.InkwiseClient = new impl.InkwiseClient({ connect: 'on-demand' });
const error: decl.InkwiseError = new impl.InkwiseError('GetDeviceInfo', 'timeout');
const codeText: typeof decl.codeText = impl.codeText;
const describeState: typeof decl.describeState = impl.describeState;
const buttons: typeof decl.Buttons = impl.Buttons;
const maxMessageBytes: typeof decl.MAX_MESSAGE_BYTES = impl.MAX_MESSAGE_BYTES;
void [client, error, codeText, describeState, buttons, maxMessageBytes];
