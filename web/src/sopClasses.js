// What the viewer can show of an object, by its SOP class and transfer syntax.
const withoutPicture = [
  '1.2.840.10008.5.1.4.1.1.88.', // structured reports
  '1.2.840.10008.5.1.4.1.1.104.', // encapsulated documents
  '1.2.840.10008.5.1.4.1.1.11.', // presentation states
  '1.2.840.10008.5.1.4.1.1.9.', // waveforms
  '1.2.840.10008.5.1.4.1.1.66', // raw data, registrations, segmentations
  '1.2.840.10008.5.1.4.1.1.481.', // radiotherapy plans and doses
];
export const pdfClass = '1.2.840.10008.5.1.4.1.1.104.1';
const videoSyntaxes = ['1.2.840.10008.1.2.4.100', '1.2.840.10008.1.2.4.102', '1.2.840.10008.1.2.4.103'];

export const hasPicture = (sopClassUid) => !withoutPicture.some((prefix) => (sopClassUid || '').startsWith(prefix));

export function viewKind(object) {
  if (object.sopClassUid === pdfClass) return 'pdf';
  if (videoSyntaxes.includes(object.transferSyntaxUid)) return 'video';
  return hasPicture(object.sopClassUid) ? 'image' : 'none';
}
