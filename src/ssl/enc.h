#ifndef TAMREL_SSL_ENC_H
#define TAMREL_SSL_ENC_H

#endif
